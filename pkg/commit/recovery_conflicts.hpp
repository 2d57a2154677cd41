// recovery_conflicts.hpp: the text conflicts a held commit leaves, preserved and settled with the server's version.
//
// When the user recovers a held commit whose working copy shows text
// conflicts at the repository's head, the server wins, but only after every
// local version of each conflicted file was copied into a fresh folder
// "!kolizje/conflicted-copy-<plan>" and each copy was proven by its hash.
// The artifact files Subversion had scheduled for addition are cleaned up
// afterwards. Every refusal keeps the hold: the user asks for a new plan.
// All of it runs with the working-copy operation lock held by the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/time.hpp"
#include "pkg/commit/recovery_host.hpp"

namespace tavrel::commit {

// One file of a conflict: the conflicted file or a base, mine or theirs file.
struct RecoveryConflictFile {
  std::string Path;    // working-copy-relative, "/" separators
  std::string SHA256;  // lower-case hex
  int64_t Size = 0;
  std::string Item;   // its item status ("conflicted", "added", ...); empty when the status does not list it
  std::string Props;  // the property status of that entry
  friend bool operator==(const RecoveryConflictFile&, const RecoveryConflictFile&) = default;
};

struct RecoveryConflict {
  std::string Path;                         // the conflicted file
  std::vector<RecoveryConflictFile> Files;  // sorted by path in byte order
  friend bool operator==(const RecoveryConflict&, const RecoveryConflict&) = default;
};

// What the user's recovery plan fixes before the conflicts are touched.
struct RecoveryConflictPlan {
  int64_t HeadRevision = 0;
  std::vector<RecoveryConflict> Expected;
  base::WallTime Expires{};
  std::string CopyFolder;  // absolute; see ConflictCopyFolder
};

// "<root>/!kolizje/conflicted-copy-<plan_id>". Refuses ("invalid conflict copy
// folder") a plan identifier that is not 1 to 128 letters, digits and hyphens.
[[nodiscard]] base::Result<std::string> ConflictCopyFolder(const std::string& root, const std::string& plan_id);

// Records a preservation in the commit transaction's record: appends the
// copy folder to its conflict copies and the artifacts to its conflict
// artifacts, and writes the record.
using RecordConflictCopies =
    std::function<base::Status(const std::string& copy_folder, const std::vector<std::string>& artifacts)>;

class RecoveryConflicts {
 public:
  explicit RecoveryConflicts(std::shared_ptr<RecoveryHost> host) : host_(std::move(host)) {}

  // The text conflicts of the working copy with the hashes of all their
  // files, sorted by path. Errors: the status error, "unsupported
  // tree/property conflict: %s", the path refusals, "conflict is not at
  // inspected HEAD: %s", "conflict metadata reader unavailable", the reader's
  // error, "unsupported or incomplete conflict metadata", the hash errors.
  [[nodiscard]] base::Result<std::vector<RecoveryConflict>> inspectRecoveryConflicts(const base::Context& ctx,
                                                                                     const std::string& root,
                                                                                     int64_t head);

  // Checks the conflicts against the plan, copies and proves every file,
  // records the copies, runs release and resolves each conflict with the
  // server's full version. Without conflicts it only runs release.
  [[nodiscard]] base::Status applyRecoveryConflicts(const base::Context& ctx, const std::string& root,
                                                    const RecoveryConflictPlan& plan,
                                                    const RecordConflictCopies& record,
                                                    const std::function<base::Status()>& release);

  // Makes sure each recorded artifact is gone and no longer scheduled,
  // reverting one left "missing".
  [[nodiscard]] base::Status cleanRecoveryArtifacts(const base::Context& ctx, const std::string& root,
                                                    const std::vector<std::string>& artifacts);

 private:
  std::shared_ptr<RecoveryHost> host_;
};

}  // namespace tavrel::commit
