// local_tree_ops.hpp: the working-copy side of bound file deletions and tree moves, and a bounded subtree status.
//
// A file deletion or folder move is first made on the server as one bound
// commit (remote_mutations.hpp); the working copy's metadata then follows in
// phases, each proven by an exact receipt, so that after a crash the
// evidence shows how far the change got and a phase can be run again. The
// capabilities are found with dynamic_cast on a Client; every command here
// is a local helper command.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/client/operations.hpp"
#include "pkg/client/remote_mutations.hpp"

namespace tavrel::client {

// What the working copy binds a file to before it is deleted. The lock
// token is a secret of the working copy: never write it into a document.
struct LocalFileDeleteProof {
  int64_t BaseRevision = 0;  // the revision of the file's base in the working copy
  std::string ChecksumSHA1;  // 40 lower-case hex digits; empty when only virtual
  std::string LockToken;     // empty when none
  friend bool operator==(const LocalFileDeleteProof&, const LocalFileDeleteProof&) = default;
};

// Phases of a file deletion: "inspect" (revision 0; answers "present" or
// "virtual"), "stage" ("scheduled" or "complete"), "ack" and "verify"
// ("complete"); the last three take the bound commit's revision.
// Phases of a tree move: "prepare" and "inspect" (revision 0; answer their
// own name), "stage" ("stage", "scheduled", "complete"), "ack" ("ack",
// "complete") and "verify" ("verify", "complete").

// More objects than this in one subtree status fail the read.
inline constexpr size_t kLocalSubtreeObjectBudget = 4097;

class LocalFileDeletePreflighter {
 public:
  virtual ~LocalFileDeletePreflighter() = default;
  // The working copy's binding of r's file (local-file-delete, phase
  // preflight). Failures: the request validation of a remote deletion;
  // "local delete preflight requires absolute WC"; the feature error
  // (local_file_delete_preflight_v1); the run's error; "local delete
  // preflight: unrelated or incomplete proof" for a receipt that does not
  // echo the request or whose proof is incomplete.
  [[nodiscard]] virtual base::Result<LocalFileDeleteProof> LocalFileDeletePreflight(const base::Context& ctx,
                                                                                    const std::string& wc,
                                                                                    const RemoteFileDelete& r) = 0;
};

class LocalFileDeleteReconciler {
 public:
  virtual ~LocalFileDeleteReconciler() = default;
  // Runs one metadata phase of r's deletion in wc and answers the receipt's
  // state. revision is 0 for "inspect", else the bound commit's revision,
  // above r's base and at most 2,147,483,647. Failures: the request
  // validation; "local delete: invalid WC, phase or receipted revision"
  // (nothing started); the feature error
  // (local_file_delete_metadata_bound_v1); the run's error; "local delete:
  // unrelated metadata result; preserve recovery evidence" when the receipt
  // does not prove the phase for this request (it may have taken effect).
  [[nodiscard]] virtual base::Result<std::string> LocalFileDeleteMetadata(const base::Context& ctx,
                                                                          const std::string& wc,
                                                                          const std::string& phase,
                                                                          const RemoteFileDelete& r,
                                                                          int64_t revision) = 0;
};

class LocalTreeReconciler {
 public:
  virtual ~LocalTreeReconciler() = default;
  // As LocalFileDeleteMetadata for one phase of a tree move (local-tree);
  // the base revision must be above 0. Texts: "local tree: invalid WC, phase
  // or receipted revision"; feature local_tree_metadata_bound_v1; "local
  // tree: unrelated metadata result; preserve recovery evidence".
  [[nodiscard]] virtual base::Result<std::string> LocalTreeMetadata(const base::Context& ctx, const std::string& wc,
                                                                    const std::string& phase, const RemoteTreeMove& r,
                                                                    int64_t revision) = 0;
};

class LocalSubtreeStatuser {
 public:
  virtual ~LocalSubtreeStatuser() = default;
  // The status of every object of rel and below in wc ("." reads the whole
  // working copy; the root entry is left out). rel may be absolute inside
  // wc. Failures: ErrUnsupported without a helper; "invalid local subtree
  // selection"; the run's error; "local subtree observation exceeds bounded
  // object budget" for more than kLocalSubtreeObjectBudget entries.
  [[nodiscard]] virtual base::Result<std::vector<StatusEntry>> LocalSubtreeStatus(const base::Context& ctx,
                                                                                  const std::string& wc,
                                                                                  const std::string& rel) = 0;
};

}  // namespace tavrel::client
