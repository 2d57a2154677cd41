// adapters.hpp: the action controller's daemon ports over the contract:
// each adapter a thin value holding its narrow client, calling one or two
// commands and accepting only an answer that echoes what it asked.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "internal/gui/actions/ports.hpp"
#include "internal/gui/adapters/clients.hpp"
#include "internal/winlayer/elevator.hpp"

namespace tavrel::adapters {

class UpdateAdapter : public actions::Updater {
 public:
  explicit UpdateAdapter(const UpdateClient& client) : client_(&client) {}
  base::Result<actions::UpdatePlan> PlanUpdate(const base::Context& ctx) override;
  base::Result<actions::UpdateResult> ApplyUpdate(const base::Context& ctx) override;

 private:
  const UpdateClient* client_;
};

class StackLifecycleAdapter : public actions::StackLifecycle {
 public:
  explicit StackLifecycleAdapter(const SystemLifecycleClient& client) : client_(&client) {}
  base::Status RestartTavrel(const base::Context& ctx) override;
  base::Status ShutdownTavrel(const base::Context& ctx) override;

 private:
  const SystemLifecycleClient* client_;
};

class ServerDetachAdapter : public actions::ServerDetacher {
 public:
  explicit ServerDetachAdapter(const ServerDetachClient& client) : client_(&client) {}
  base::Status DetachServer(const base::Context& ctx, const std::string& server_id) override;

 private:
  const ServerDetachClient* client_;
};

class SessionTimeoutAdapter : public actions::SessionTimeoutManager {
 public:
  explicit SessionTimeoutAdapter(const SessionTimeoutClient& client) : client_(&client) {}
  base::Result<int64_t> SetSessionTimeout(const base::Context& ctx, const std::string& server_id,
                                          int64_t minutes) override;

 private:
  const SessionTimeoutClient* client_;
};

class RecoveryDismissAdapter : public actions::RecoveryDismisser {
 public:
  // client may be null: every dismissal then fails.
  explicit RecoveryDismissAdapter(const RecoveryDismissClient* client) : client_(client) {}
  base::Status DismissRecovery(const base::Context& ctx, const std::string& server_id, const std::string& repo_id,
                               const std::string& operation_id) override;

 private:
  const RecoveryDismissClient* client_;
};

class LifecycleRepairAdapter : public actions::RepositoryLifecycleRepairer {
 public:
  explicit LifecycleRepairAdapter(const LifecycleRepairClient& client) : client_(&client) {}
  base::Result<std::string> RepairRepositoryLifecycle(const base::Context& ctx, const std::string& operation_id,
                                                      const std::string& server_id, const std::string& repo_id,
                                                      const std::string& strategy) override;

 private:
  const LifecycleRepairClient* client_;
};

class RealmAliasAdapter : public actions::RealmAliasManager {
 public:
  explicit RealmAliasAdapter(const RealmAliasClient& client) : client_(&client) {}
  base::Result<std::string> ClaimAlias(const base::Context& ctx, const std::string& server_id,
                                       const std::string& alias) override;

 private:
  const RealmAliasClient* client_;
};

class LockReleaseAdapter : public actions::LockReleaseManager {
 public:
  explicit LockReleaseAdapter(const LockReleaseClient& client) : client_(&client) {}
  base::Status RequestLockRelease(const base::Context& ctx, const actions::LockReleaseCreateRequest& request) override;
  base::Status AcceptLockRelease(const base::Context& ctx, const actions::LockReleaseDecisionRequest& request) override;
  base::Status DismissLockRelease(const base::Context& ctx,
                                  const actions::LockReleaseDecisionRequest& request) override;

 private:
  const LockReleaseClient* client_;
};

// The declaration as the contract carries it: a password hashed (its
// hashing error returned), no hash without one, and every file without a
// public identifier given a new random one (32 lower-case hexadecimal
// digits).
base::Result<cv1::PublicShareDeclaration> PublicShareDeclarationToContract(
    const actions::PublicShareDeclaration& declaration);

class PublicShareAdapter : public actions::PublicShareManager {
 public:
  explicit PublicShareAdapter(const PublicShareClient& client) : client_(&client) {}
  base::Status CreatePublicShare(const base::Context& ctx, const std::string& server_id,
                                 const actions::PublicShareDeclaration& declaration) override;

 private:
  const PublicShareClient* client_;
};

// The main program's anchor-repair command run through the elevator.
class AnchorRepairAdapter : public actions::AnchorRepairer {
 public:
  AnchorRepairAdapter(std::filesystem::path program, std::shared_ptr<winlayer::Elevator> elevator)
      : program_(std::move(program)), elevator_(std::move(elevator)) {}
  std::pair<actions::AnchorRepairOutcome, std::optional<base::Error>> RepairAnchor(const base::Context& ctx,
                                                                                   const std::string& root,
                                                                                   bool reattach_only) override;

 private:
  std::filesystem::path program_;
  std::shared_ptr<winlayer::Elevator> elevator_;
};

// The repair's arguments: "anchor-repair", "--root", the cleaned root
// without trailing slashes, and "--reattach" when asked. Refused: "folder
// path cannot be passed to the repair command" for a relative root or one
// holding a double quote, NUL, carriage return or line feed.
base::Result<std::vector<std::string>> AnchorRepairArguments(std::string_view root, bool reattach_only);

// The repairer of the main program beside this one ("tavrel" in the folder
// of executable); none when that file is missing or a folder.
std::shared_ptr<actions::AnchorRepairer> NewAnchorRepairer(const std::filesystem::path& executable,
                                                           std::shared_ptr<winlayer::Elevator> elevator);

// Longest watch of one repair.
inline constexpr auto kAnchorRepairLimit = std::chrono::minutes(10);

}  // namespace tavrel::adapters
