// lifecycle_ports.hpp: the daemon ports of a repository's life on this
// desktop: creating, attaching, anchoring, finding, moving, converting,
// detaching and deleting a folder, loading a dump, and deciding what
// becomes of ambiguous changes and held commits. Each port is one small
// interface; its adapter (internal/gui/adapters) sends one contract command
// per call, two for an attachment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/gui/platform/ports.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"

namespace tavrel::actions {

// One durable lifecycle operation as the daemon last reported it. Each
// status method says which fields it fills; the others stay empty.
struct LifecycleStatus {
  std::string state;
  std::string last_error_key;
  std::string last_error;
  // Only while an import has files to count.
  std::optional<platform::ProgressMeasure> progress;
};

class RepositoryCreator {
 public:
  virtual ~RepositoryCreator() = default;
  // The operation's identifier.
  virtual base::Result<std::string> CreateRepository(const base::Context& ctx, const std::string& server_id,
                                                     const std::string& display_name,
                                                     const std::string& local_path) = 0;
  // State and last error.
  virtual base::Result<LifecycleStatus> CreationStatus(const base::Context& ctx, const std::string& operation_id) = 0;
};

class RepositoryArchiveCreator {
 public:
  virtual ~RepositoryArchiveCreator() = default;
  virtual base::Result<std::string> CreateRepositoryFromArchive(const base::Context& ctx, const std::string& server_id,
                                                                const std::string& display_name,
                                                                const std::string& local_path,
                                                                const std::string& archive_path) = 0;
};

class CreationProgressReader {
 public:
  virtual ~CreationProgressReader() = default;
  // State, last error and progress.
  virtual base::Result<LifecycleStatus> CreationProgress(const base::Context& ctx, const std::string& operation_id) = 0;
};

class CreationFaultReader {
 public:
  virtual ~CreationFaultReader() = default;
  // Every field.
  virtual base::Result<LifecycleStatus> CreationFault(const base::Context& ctx, const std::string& operation_id) = 0;
};

class RepositoryAttacher {
 public:
  virtual ~RepositoryAttacher() = default;
  // The approved operation's identifier.
  virtual base::Result<std::string> AttachRepository(const base::Context& ctx, const std::string& server_id,
                                                     const std::string& repo_id, const std::string& local_path) = 0;
  // State and last error.
  virtual base::Result<LifecycleStatus> AttachmentStatus(const base::Context& ctx, const std::string& operation_id) = 0;
};

class RepositoryAnchorCreator {
 public:
  virtual ~RepositoryAnchorCreator() = default;
  virtual base::Result<std::string> CreateAnchor(const base::Context& ctx, const std::string& server_id,
                                                 const std::string& repo_id, const std::string& local_path) = 0;
};

class RepositoryLocator {
 public:
  virtual ~RepositoryLocator() = default;
  virtual base::Result<std::string> LocateRepository(const base::Context& ctx, const std::string& server_id,
                                                     const std::string& repo_id,
                                                     const std::string& existing_local_path) = 0;
  // State, last error key and last error.
  virtual base::Result<LifecycleStatus> LocateStatus(const base::Context& ctx, const std::string& operation_id) = 0;
};

class RepositoryRelocator {
 public:
  virtual ~RepositoryRelocator() = default;
  // The working copy moves with the folder.
  virtual base::Result<std::string> RelocateRepository(const base::Context& ctx, const std::string& server_id,
                                                       const std::string& repo_id,
                                                       const std::string& new_local_path) = 0;
  // State and last error.
  virtual base::Result<LifecycleStatus> RelocationStatus(const base::Context& ctx, const std::string& operation_id) = 0;
};

class RecoveryRepositoryRelocator {
 public:
  virtual ~RecoveryRepositoryRelocator() = default;
  // As RelocateRepository, keeping the folder's recovery material.
  virtual base::Result<std::string> RelocateRecoveryRepository(const base::Context& ctx, const std::string& server_id,
                                                               const std::string& repo_id,
                                                               const std::string& new_local_path) = 0;
};

struct WCConversionRequest {
  std::string server_id;
  std::string repo_id;
  std::string action;
  std::string source_path;
  std::string operation_id;
};

struct WCConversionReceipt {
  std::string server_id;
  std::string repo_id;
  std::string source_path;
  std::string operation_id;
  bool operator==(const WCConversionReceipt&) const = default;
};

class RepositoryConverter {
 public:
  virtual ~RepositoryConverter() = default;
  // Nothing when the daemon reported no conversion.
  virtual base::Result<std::optional<WCConversionReceipt>> WCConversion(const base::Context& ctx,
                                                                        const WCConversionRequest& request) = 0;
};

struct ExplorerShortcutPreference {
  bool visible = false;
  std::string wc_id;
  bool operator==(const ExplorerShortcutPreference&) const = default;
};

class ExplorerShortcutManager {
 public:
  virtual ~ExplorerShortcutManager() = default;
  // Without visible a read; with it a change of the attachment wc_id names.
  virtual base::Result<ExplorerShortcutPreference> ExplorerShortcut(const base::Context& ctx,
                                                                    const std::string& server_id,
                                                                    const std::string& repo_id,
                                                                    std::optional<bool> visible,
                                                                    const std::string& wc_id) = 0;
};

class RepositoryDetacher {
 public:
  virtual ~RepositoryDetacher() = default;
  // delete_repository: the repository goes from the server as well.
  virtual base::Status DetachRepository(const base::Context& ctx, const std::string& server_id,
                                        const std::string& repo_id, bool delete_repository) = 0;
};

class LocalFolderDetacher {
 public:
  virtual ~LocalFolderDetacher() = default;
  virtual base::Status DetachRepositoryDeletingLocal(const base::Context& ctx, const std::string& server_id,
                                                     const std::string& repo_id, bool discard_unpublished) = 0;
};

class RepositoryDumpLoader {
 public:
  virtual ~RepositoryDumpLoader() = default;
  virtual base::Status LoadDump(const base::Context& ctx, const std::string& server_id, const std::string& repo_id) = 0;
};

struct IntentResolutionPath {
  std::string path;
  std::string operation;
  int64_t size = 0;
  bool operator==(const IntentResolutionPath&) const = default;
};

struct IntentResolutionPlan {
  std::string id;
  std::string repo_id;
  std::string choice;
  std::vector<IntentResolutionPath> paths;
  bool operator==(const IntentResolutionPlan&) const = default;
};

struct CommitRecoveryPlan {
  std::string plan_id;
  std::string repo_id;
  std::string transaction_id;
  std::string choice;
  int64_t first_revision = 0;
  int64_t head_revision = 0;
  std::vector<std::string> paths;
  std::vector<std::string> conflicts;
  std::string conflict_copy;
  std::string archive;
  bool operator==(const CommitRecoveryPlan&) const = default;
};

class IntentResolver {
 public:
  virtual ~IntentResolver() = default;
  virtual base::Result<IntentResolutionPlan> PlanIntents(const base::Context& ctx, const std::string& repo_id) = 0;
  virtual base::Status ApplyIntents(const base::Context& ctx, const std::string& repo_id, const std::string& plan_id,
                                    const std::string& choice) = 0;
  virtual base::Result<CommitRecoveryPlan> PlanCommitRecovery(const base::Context& ctx, const std::string& repo_id) = 0;
  virtual base::Status ApplyCommitRecovery(const base::Context& ctx, const std::string& repo_id,
                                           const std::string& plan_id, const std::string& choice) = 0;
};

}  // namespace tavrel::actions
