// identity.hpp: which attachment a working copy belongs to, and the hold
// on its root while the repository runs.
//
// A working copy is bound to one attachment (server, repository identifier,
// repository URL) by .tavrel/state/working-copy.json. Whoever starts,
// attaches, moves, converts or rebuilds a working copy checks the file before
// trusting the folder and writes it when it is missing, so that a copied or
// reused folder is refused instead of being published into the wrong
// repository. Every path that leads to the metadata must be plain: no
// symbolic link anywhere from the file up to the root of the file system.
//
// The root guard holds the working-copy folder for the life of the running
// instance. Linux cannot refuse another program's rename of a held folder,
// so the guard detects instead: Verify tells that the root was moved or
// replaced (see internal/winlayer/held_folder.hpp).
#pragma once

#include <string>

#include "internal/winlayer/held_folder.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/json.hpp"

namespace tavrel::wcidentity {

inline constexpr char kWorkingCopyIdentitySchema[] = "tavrel.working-copy/v1";

struct WorkingCopyIdentity {
  std::string Schema;
  std::string ServerID;
  std::string RepoID;  // the service working copy of a server: "service/" + client identifier
  std::string RepoURL;
  friend bool operator==(const WorkingCopyIdentity&, const WorkingCopyIdentity&) = default;
};

// {"schema", "server_id", "repo_id", "repo_url"}.
base::json::Value ToJSON(const WorkingCopyIdentity& id);

// The record a working copy of this attachment carries, in the current schema.
WorkingCopyIdentity ExpectedWorkingCopyIdentity(const std::string& server_id, const std::string& repo_id,
                                                const std::string& repo_url);

// The plain-path check: from the identity file under root up to the root of
// the file system, no symbolic link, the file (when present) a regular file
// and every existing folder above it a folder. Refusal: "working-copy
// identity requires a plain path: <path>"; other lookup errors as they are.
[[nodiscard]] base::Status ValidateIdentityPath(const std::string& root);

// The plain-path check, then the file against expected (a missing file
// passes). Refusals: "read working-copy identity: %w", "working-copy identity
// is invalid", "working-copy identity belongs to another Tavrel attachment".
[[nodiscard]] base::Status ValidateWorkingCopyIdentity(const std::string& root, const WorkingCopyIdentity& expected);

// Validates, then writes the file once when it is missing (never rewritten).
// Refusal of a blank field: "working-copy identity is incomplete".
[[nodiscard]] base::Status EnsureWorkingCopyIdentity(const std::string& root, const WorkingCopyIdentity& expected);

// The hold on a working-copy root.
class WorkingCopyGuard {
 public:
  WorkingCopyGuard() = default;
  explicit WorkingCopyGuard(winlayer::HeldFolder folder) : folder_(std::move(folder)) {}
  bool held() const { return folder_.held(); }
  // Succeeds while the root is still the folder the guard was taken on.
  [[nodiscard]] base::Status Verify() const { return folder_.Verify(); }
  // Lets the root go; nothing when none is held.
  [[nodiscard]] base::Status Close() { return folder_.Close(); }

 private:
  winlayer::HeldFolder folder_;
};

// Refusal: "guard working-copy root <root>: %w".
[[nodiscard]] base::Result<WorkingCopyGuard> AcquireWorkingCopyGuard(const std::string& root);

}  // namespace tavrel::wcidentity
