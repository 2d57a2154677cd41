// import.hpp: the batched initial import of a new repository.
//
// Once the server has created an empty repository for a create operation,
// the chosen folder becomes a working copy of it in place (nothing is moved
// or copied), every folder and file is scheduled for addition, and the files
// are committed in bounded batches, so that a large folder is published as a
// series of moderate commits. The working copy itself is the resumption
// state: a later run skips what is committed, commits what was scheduled,
// restores versioned paths that vanished, and schedules the rest. The outcome
// (revision and path count, or the failure) is recorded in the operation.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/client/client.hpp"
#include "pkg/client/operations.hpp"
#include "pkg/provisioning/provisioning.hpp"

namespace tavrel::provisioning {

inline constexpr char kInitialImportMessage[] = "Tavrel initial import";
inline constexpr char kInitialImportFailedCode[] = "INITIAL_IMPORT_FAILED";

// The most files and bytes one batch commit carries; both at least 1.
struct ImportLimits {
  int MaxBatchFiles = 0;
  int64_t MaxBatchBytes = 0;
};

// Totals count only the files this run imports; bytes are the scanned sizes.
struct ImportProgress {
  int FilesDone = 0;
  int FilesTotal = 0;
  int64_t BytesSent = 0;
  int64_t BytesTotal = 0;
  friend bool operator==(const ImportProgress&, const ImportProgress&) = default;
};
// May be called from the task that reads a commit's progress as well as from
// the import's own task.
using ImportProgressFunc = std::function<void(const ImportProgress&)>;

// The Subversion operations of the import. Paths are relative to root.
class InitialSVN {
 public:
  virtual ~InitialSVN() = default;
  [[nodiscard]] virtual base::Status Checkout(const base::Context& ctx, const std::string& url,
                                              const std::string& root) = 0;
  // Every entry of the tree (none given: the whole working copy).
  [[nodiscard]] virtual base::Result<std::vector<client::StatusEntry>> Status(
      const base::Context& ctx, const std::string& root, const std::vector<std::string>& paths) = 0;
  // Schedules exactly these paths, not their content.
  [[nodiscard]] virtual base::Status Add(const base::Context& ctx, const std::string& root,
                                         const std::vector<std::string>& paths) = 0;
  // Commits exactly these paths. A progress hook travels in ctx
  // (client::WithCommitProgress).
  [[nodiscard]] virtual base::Status Commit(const base::Context& ctx, const std::string& root,
                                            const std::vector<std::string>& paths, const std::string& message) = 0;
  // The repository's current revision.
  [[nodiscard]] virtual base::Result<int64_t> Revision(const base::Context& ctx, const std::string& url) = 0;
};

// The optional further operation of an InitialSVN, found with dynamic_cast:
// restores versioned paths deleted locally.
class InitialReverter {
 public:
  virtual ~InitialReverter() = default;
  [[nodiscard]] virtual base::Status Revert(const base::Context& ctx, const std::string& root,
                                            const std::vector<std::string>& paths) = 0;
};

// The import's operations passed straight to a Subversion client, which must
// outlive the adapter. Outputs are dropped.
class ClientInitialSVN : public InitialSVN {
 public:
  explicit ClientInitialSVN(client::Client& c) : client_(c) {}
  // The adapter of c; it is also an InitialReverter exactly when c offers
  // client::Operation::kRevert.
  static std::unique_ptr<ClientInitialSVN> For(client::Client& c);

  base::Status Checkout(const base::Context& ctx, const std::string& url, const std::string& root) override;
  base::Result<std::vector<client::StatusEntry>> Status(const base::Context& ctx, const std::string& root,
                                                        const std::vector<std::string>& paths) override;
  base::Status Add(const base::Context& ctx, const std::string& root, const std::vector<std::string>& paths) override;
  base::Status Commit(const base::Context& ctx, const std::string& root, const std::vector<std::string>& paths,
                      const std::string& message) override;
  base::Result<int64_t> Revision(const base::Context& ctx, const std::string& url) override;

 protected:
  client::Client& client_;
};

// Imports the operation's folder into its new repository under the pending
// INITIAL_COMMIT request request_id, and answers the operation as stored in
// "initial_snapshot_published". Invalid limits ("positive initial import
// limits are required") and a refused request registration are returned
// unrecorded; every later failure is recorded as INITIAL_IMPORT_FAILED with
// its text before it is returned ("%v; persist failure: %w" when recording
// fails). progress may be empty.
[[nodiscard]] base::Result<Operation> PublishInitialSnapshotWithProgress(const base::Context& ctx, Store& store,
                                                                         const std::string& operation_id,
                                                                         const std::string& request_id, InitialSVN& svn,
                                                                         const ImportLimits& limits,
                                                                         const ImportProgressFunc& progress);

}  // namespace tavrel::provisioning
