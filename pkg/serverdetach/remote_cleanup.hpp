// remote_cleanup.hpp: what is left to do locally once a server has deleted a
// repository that this computer has attached. The user's files stay; the
// working copy becomes an ordinary folder (its Subversion and product
// metadata removed). Before the first removal the preserved copy's state is
// recorded once, "clean", "changed" or "unknown", so that the user can be
// told whether the folder holds work that never reached the server; a copy
// whose state cannot be read is never called clean.
//
// The dynamic supervisor marks the lifecycle records first (remote deletion
// observed, repository stopped) and then calls CleanupRemoteDeletedCopies.
// The lifecycle store and the metadata removal are reached through the
// narrow interfaces below.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/client/operations.hpp"

namespace tavrel::serverdetach {

inline constexpr std::string_view kPreservedClean = "clean";
inline constexpr std::string_view kPreservedChanged = "changed";
inline constexpr std::string_view kPreservedUnknown = "unknown";

// One lifecycle record, as far as the clean-up reads it.
struct RemoteCleanupRecord {
  std::string OperationID;
  std::string ServerID;
  std::string RepoID;
  std::string LocalPath;
  // A second folder that may hold a copy (the pending move's target when the
  // deletion was seen); empty when there is none.
  std::string PreservedAlternatePath;
  // The identifier the metadata removal runs under.
  std::string DetachOperationID;
  bool RemoteDeletionObserved = false;
  // From here on the preserved-copy status is frozen.
  bool RemoteCleanupStarted = false;
  bool LocalCleanupCompleted = false;
  std::string PreservedCopyStatus;
  std::string LastError;
  friend bool operator==(const RemoteCleanupRecord&, const RemoteCleanupRecord&) = default;
};

// What the clean-up needs of the lifecycle store; each operation is one
// serialised, persisted step of the store, which answers its own errors.
class RemoteCleanupLifecycle {
 public:
  virtual ~RemoteCleanupLifecycle() = default;
  // Every record, in operation-identifier order.
  virtual std::vector<RemoteCleanupRecord> List() = 0;
  [[nodiscard]] virtual base::Result<RemoteCleanupRecord> Get(const std::string& operation_id) = 0;
  // Fails when the record's folders overlap a live attachment of another
  // record ("metadata cleanup path is owned by another live attachment").
  [[nodiscard]] virtual base::Status CheckRemoteCleanupPaths(const std::string& operation_id) = 0;
  // Refused once the clean-up has started ("inspection is frozen before
  // metadata cleanup").
  [[nodiscard]] virtual base::Status RecordPreservedCopyStatus(const std::string& operation_id,
                                                               const std::string& status) = 0;
  // Freezes the status and marks the clean-up started (nothing when it has).
  [[nodiscard]] virtual base::Status BeginRemoteCleanup(const std::string& operation_id, const std::string& status) = 0;
  [[nodiscard]] virtual base::Status RecordRemoteCleanupError(const std::string& operation_id,
                                                              const base::Error& failure) = 0;
  // Marks the clean-up completed and clears the last error.
  [[nodiscard]] virtual base::Status CompleteRemoteCleanup(const std::string& operation_id) = 0;
};

// The repository a clean-up is for; both compared byte for byte.
struct RemoteCleanupKey {
  std::string ServerID;
  std::string RepoID;
};

// The Subversion status of a whole working copy.
using WorkingCopyStatusFunc =
    std::function<base::Result<std::vector<client::StatusEntry>>(const base::Context& ctx, const std::string& root)>;
// Removes a folder's working-copy metadata (".svn" and ".tavrel"), keeping
// every other file; a folder without metadata, or missing, counts as done.
using StripMetadataFunc = std::function<base::Status(const base::Context& ctx, const std::string& folder,
                                                     const std::string& detach_operation_id)>;

struct RemoteCleanupServices {
  RemoteCleanupLifecycle* lifecycle = nullptr;
  // Empty: the svn command line (or the installed helper) with a 30-second
  // limit and no SSH settings.
  WorkingCopyStatusFunc status;
  // The installed helper's path for that default query, asked each time the
  // query runs; empty, or an empty answer: the svn command line only.
  std::function<std::string()> native_svn_path;
  // Required: without it nothing is removed and the clean-up fails with
  // "working-copy metadata cleanup is unavailable".
  StripMetadataFunc strip_metadata;
};

namespace detail {

// The preserved-copy status from a status query of the copy at root:
// "unknown" when the query failed, "changed" when any entry outside the
// ".tavrel" folder is anything but normal (unversioned, added, deleted,
// missing, modified, replaced, conflicted, obstructed, or changed
// properties), else "clean".
std::string preservedCopyStatus(const std::string& root, const base::Result<std::vector<client::StatusEntry>>& status);

// Records the status of every record of the repository whose deletion was
// seen and whose clean-up has not started ("unknown" for a record with a
// second folder, whose copy the query cannot cover, and for a folder without
// its ".svn" metadata, which svn would report as an empty status). The first recording
// error ends the walk and is returned.
[[nodiscard]] base::Status inspectPreservedCopies(const base::Context& ctx, const RemoteCleanupServices& services,
                                                  const RemoteCleanupKey& key);

}  // namespace detail

// Removes the metadata of every preserved copy of the repository whose
// clean-up has not completed, after freezing its status; one error joining
// every failure (one per line), recorded in each record's last error. A
// failed status recording or start ends the call at once.
[[nodiscard]] base::Status CleanupRemoteDeletedCopies(const base::Context& ctx, const RemoteCleanupServices& services,
                                                      const RemoteCleanupKey& key);

}  // namespace tavrel::serverdetach
