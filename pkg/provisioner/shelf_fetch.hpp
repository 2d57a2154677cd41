// shelf_fetch.hpp: bringing one item of an upload shelf to this computer.
//
// A shelf is a repository this client may only read; its lifecycle record
// (purpose "upload_shelf") owns a sparse local copy. A fetch downloads one
// item into that copy and proves it against the upload receipt (size and
// SHA-256); an import then places a verified copy into a folder of one of the
// user's read-write working copies. The placement is staged in the parent's
// ".tavrel/shelf-imports/<fetch id>" and published with a hard link, so a
// restart tells a finished placement (stage and destination one file) from an
// unfinished one, and nothing is ever overwritten.
//
// Relative paths here are slash-separated and pass localrepo::ValidShelfPath.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "pkg/base/error.hpp"
#include "pkg/localrepo/localrepo.hpp"

namespace tavrel::provisioner {

// Where an import is staged, relative to the parent working copy's root.
inline constexpr std::string_view kShelfImportsDir = ".tavrel/shelf-imports";
// The folder beside the lifecycle files that holds shelf copies made for an
// import when the shelf had none.
inline constexpr std::string_view kShelfCacheDir = "shelf-cache";

class DaemonProvisioner;
struct ProvisionerOperationHooks;

// Whether a file may be imported at root/rel: a valid shelf path below an
// absolute root, plain folders on the way (ValidateIdentityPath of the root,
// shelfSafeTarget), portable names, no entry of another letter case, no
// nested working copy (".svn") in a folder below the root.
[[nodiscard]] base::Status ValidateShelfDestination(const std::string& root, const std::string& rel);

// The folder name of a new shelf copy in the shelf cache: the SHA-256 of the
// server id, a zero byte and the shelf repository id (64 lower-case hex
// digits), "-" and a new random UUID.
std::string ShelfCacheFolderName(const std::string& server_id, const std::string& shelf_repo_id);

// Installs the provisioner's shelf download as its runShelfFetch hook.
void InstallShelfFetchHooks(DaemonProvisioner& p, ProvisionerOperationHooks& hooks);

namespace detail {

// Walks root, then each segment of rel joined in turn, without following
// links: a missing component is fine (the rest is still checked); a symbolic
// link anywhere, an intermediate component that is not a folder, or a last
// component that exists and is not a regular file is refused with "unsafe
// shelf path: <component>"; other lookup errors are returned.
[[nodiscard]] base::Status shelfSafeTarget(const std::string& root, const std::string& rel);

// The stage of a fetch with a placement, relative to its parent root.
std::string shelfStageRelative(const localrepo::ShelfFetch& fetch);

// Copies source into the fetch's stage, proves it against the fetch's size
// and digest and publishes it at the destination with a hard link; an earlier
// run's finished placement is only verified.
[[nodiscard]] base::Status placeShelfFile(const std::string& source, const localrepo::ShelfFetch& fetch);

// Proves the file at path against the fetch's size and digest: "placed file
// changed; manual review required" when it differs.
[[nodiscard]] base::Status verifyShelfCopy(const std::string& path, const localrepo::ShelfFetch& fetch);

// Whether an earlier run published the placement (stage and destination one
// file); the verification's refusal as the error when it did.
[[nodiscard]] base::Result<bool> shelfPlacementPublished(const localrepo::ShelfFetch& fetch);

// The byte count and SHA-256 (64 lower-case hex digits) of the regular file
// at path, streamed; a link at path is refused by the open.
struct shelfFileSum {
  int64_t Size = 0;
  std::string SHA256;
};
[[nodiscard]] base::Result<shelfFileSum> sumShelfFile(const std::string& path);

// Removes the fetch's stage when its path is safe; every failure is ignored
// and the placed destination is never touched.
void cleanupShelfStage(const localrepo::ShelfFetch& fetch);

}  // namespace detail
}  // namespace tavrel::provisioner
