// ports.hpp: what the action controller is handed besides the desktop ports:
// the intent queue it alone reads, the presentation runner's pending-action
// operations, and the daemon ports, each one small interface whose adapter
// (internal/gui/adapters) sends one or two contract commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/gui/app/pending_action.hpp"
#include "internal/gui/tray/intent.hpp"
#include "pkg/base/bounded_queue.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/contract/v1/secret.hpp"

namespace tavrel::actions {

// The gestures the tray, the page and Explorer queue, first in first out.
inline constexpr size_t kIntentQueueCapacity = 32;
using IntentQueue = base::BoundedQueue<tray::Intent>;

// The presentation runner's pending actions. None of them waits.
class ActionLifecycle {
 public:
  virtual ~ActionLifecycle() = default;
  virtual void AwaitActionProjection(std::string id) = 0;
  virtual void FinishAction(std::string id) = 0;
  // False when the runner's queue is full (nothing registered).
  virtual bool StartAction(app::PendingAction action) = 0;
};

// Daemon restart and shutdown.
class StackLifecycle {
 public:
  virtual ~StackLifecycle() = default;
  virtual base::Status RestartTavrel(const base::Context& ctx) = 0;
  virtual base::Status ShutdownTavrel(const base::Context& ctx) = 0;
};

struct UpdateChange {
  std::string action;
  std::string path;
  std::string detail;
  bool operator==(const UpdateChange&) const = default;
};

struct UpdatePlan {
  std::string current_version;
  std::string available_version;
  std::string release_id;
  std::vector<UpdateChange> changes;
  bool restart_required = false;
  bool operator==(const UpdatePlan&) const = default;
};

struct UpdateResult {
  std::string installed_version;
  bool restart_required = false;
  bool operator==(const UpdateResult&) const = default;
};

class Updater {
 public:
  virtual ~Updater() = default;
  virtual base::Result<UpdatePlan> PlanUpdate(const base::Context& ctx) = 0;
  virtual base::Result<UpdateResult> ApplyUpdate(const base::Context& ctx) = 0;
};

class ServerDetacher {
 public:
  virtual ~ServerDetacher() = default;
  virtual base::Status DetachServer(const base::Context& ctx, const std::string& server_id) = 0;
};

class SessionTimeoutManager {
 public:
  virtual ~SessionTimeoutManager() = default;
  // The minutes the daemon stored, which are the ones asked for.
  virtual base::Result<int64_t> SetSessionTimeout(const base::Context& ctx, const std::string& server_id,
                                                  int64_t minutes) = 0;
};

// Retry or abandon a failed lifecycle operation.
class RepositoryLifecycleRepairer {
 public:
  virtual ~RepositoryLifecycleRepairer() = default;
  // The operation's state after the repair was taken.
  virtual base::Result<std::string> RepairRepositoryLifecycle(const base::Context& ctx, const std::string& operation_id,
                                                              const std::string& server_id, const std::string& repo_id,
                                                              const std::string& strategy) = 0;
};

class RecoveryDismisser {
 public:
  virtual ~RecoveryDismisser() = default;
  virtual base::Status DismissRecovery(const base::Context& ctx, const std::string& server_id,
                                       const std::string& repo_id, const std::string& operation_id) = 0;
};

class RealmAliasManager {
 public:
  virtual ~RealmAliasManager() = default;
  // The alias the daemon claimed.
  virtual base::Result<std::string> ClaimAlias(const base::Context& ctx, const std::string& server_id,
                                               const std::string& alias) = 0;
};

struct LockReleaseCreateRequest {
  std::string server_id;
  std::string repo_id;
  std::string path;
  std::string observed_lock_id;
};

struct LockReleaseDecisionRequest {
  std::string server_id;
  std::string request_id;
};

class LockReleaseManager {
 public:
  virtual ~LockReleaseManager() = default;
  virtual base::Status RequestLockRelease(const base::Context& ctx, const LockReleaseCreateRequest& request) = 0;
  virtual base::Status AcceptLockRelease(const base::Context& ctx, const LockReleaseDecisionRequest& request) = 0;
  virtual base::Status DismissLockRelease(const base::Context& ctx, const LockReleaseDecisionRequest& request) = 0;
};

// One file a public share offers.
struct PublicShareObject {
  std::string public_id;  // empty: the adapter gives it a new one
  std::string repo_path;
  std::string display_name;
  std::optional<int64_t> size;
};

// What the user declared for a public share. The password is kept as a
// secret only until it is hashed for the one port call.
struct PublicShareDeclaration {
  bool manage_invitations = false;
  std::string invitation_message;
  bool resend_invitations = false;
  std::string repo_id;
  std::string source_root;
  std::string slug;
  std::vector<std::string> recipients;
  contract::v1::Secret password;  // empty: no password
  bool keep_password = false;
  std::optional<int64_t> do_not_follow;
  std::vector<PublicShareObject> objects;
};

class PublicShareManager {
 public:
  virtual ~PublicShareManager() = default;
  virtual base::Status CreatePublicShare(const base::Context& ctx, const std::string& server_id,
                                         const PublicShareDeclaration& declaration) = 0;
};

// How an anchor repair ended.
enum class AnchorRepairOutcome : int {
  kRepaired = 0,
  kDeclined = 1,  // the user did not grant the rights; nothing changed
  kFailed = 2,    // failed, changed nothing, or its result is unknown; the only one with an error
  kPartial = 3,   // only part of the unreadable entries went
  kDetached = 4,  // the volume's filter is still detached
};

class AnchorRepairer {
 public:
  virtual ~AnchorRepairer() = default;
  // An error comes only with kFailed.
  virtual std::pair<AnchorRepairOutcome, std::optional<base::Error>> RepairAnchor(const base::Context& ctx,
                                                                                  const std::string& root,
                                                                                  bool reattach_only) = 0;
};

}  // namespace tavrel::actions
