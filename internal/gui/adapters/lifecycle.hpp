// lifecycle.hpp: the repository lifecycle ports over the contract: each
// adapter a thin value holding its narrow client, sending one command per
// call (two for an attachment) and accepting only an answer that echoes
// what it asked. An operation a client may lack is asked for on every call;
// without it the adapter fails with its text and sends nothing.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "internal/gui/actions/controller.hpp"
#include "internal/gui/actions/lifecycle_ports.hpp"
#include "internal/gui/adapters/lifecycle_clients.hpp"

namespace tavrel::adapters {

// Longest wait for a detach, a delete or a dump load, which move or
// rewrite a whole repository.
inline constexpr auto kLongLifecycleLimit = std::chrono::minutes(45);

// The client's cv1 records stay behind this class: the ports take and return plain strings and
// actions types. Starting a creation and reading its state are separate calls. Nothing about an
// operation is kept here, so the caller must hold the operation_id and pass it to each read.
class RepositoryCreateAdapter : public actions::RepositoryCreator,
                                public actions::RepositoryArchiveCreator,
                                public actions::CreationProgressReader,
                                public actions::CreationFaultReader {
 public:
  // Stores the client's address, not a copy, so the client must outlive this adapter and its
  // copies. The const reference would also bind to a temporary, which is gone once the full
  // expression ends; pass an object with a longer life. The same holds for the adapters below.
  explicit RepositoryCreateAdapter(const RepositoryCreateClient& client) : client_(&client) {}
  base::Result<std::string> CreateRepository(const base::Context& ctx, const std::string& server_id,
                                             const std::string& display_name, const std::string& local_path) override;
  // The client has a single create call, so this goes out as repo.create_request just as
  // CreateRepository does; archive_path is the one input that sets the two apart.
  base::Result<std::string> CreateRepositoryFromArchive(const base::Context& ctx, const std::string& server_id,
                                                        const std::string& display_name, const std::string& local_path,
                                                        const std::string& archive_path) override;
  // RepositoryCreateClient offers one read, RepoLifecycleStatus, so this method and the two after
  // it rest on the same command. They can differ only in how the adapter judges or reports its
  // answer.
  base::Result<actions::LifecycleStatus> CreationStatus(const base::Context& ctx,
                                                        const std::string& operation_id) override;
  base::Result<actions::LifecycleStatus> CreationProgress(const base::Context& ctx,
                                                          const std::string& operation_id) override;
  base::Result<actions::LifecycleStatus> CreationFault(const base::Context& ctx,
                                                       const std::string& operation_id) override;

 private:
  // Not null, since it is set from a reference. A reference member would make the adapter
  // impossible to assign; a pointer keeps it a plain value whose copies share one client.
  const RepositoryCreateClient* client_;
};

class RepositoryAttachAdapter : public actions::RepositoryAttacher, public actions::RepositoryAnchorCreator {
 public:
  explicit RepositoryAttachAdapter(const RepositoryAttachClient& client) : client_(&client) {}
  // Needs RepoAttachIntent and then RepoAttachApprove, as the approval confirms the intent. A
  // failure here does not prove that nothing was sent: the intent may have been accepted before
  // the approval failed.
  base::Result<std::string> AttachRepository(const base::Context& ctx, const std::string& server_id,
                                             const std::string& repo_id, const std::string& local_path) override;
  base::Result<actions::LifecycleStatus> AttachmentStatus(const base::Context& ctx,
                                                          const std::string& operation_id) override;
  // Rests on RepositoryAnchorClient, which is no base of RepositoryAttachClient, so a client can
  // serve attachments and still make this call fail. Its answer is a RepoHeadWriteResult, not a
  // lifecycle record as for AttachRepository.
  base::Result<std::string> CreateAnchor(const base::Context& ctx, const std::string& server_id,
                                         const std::string& repo_id, const std::string& local_path) override;

 private:
  const RepositoryAttachClient* client_;
};

class RepositoryLocateAdapter : public actions::RepositoryLocator {
 public:
  explicit RepositoryLocateAdapter(const RepositoryLocateClient& client) : client_(&client) {}
  // Takes the path where the folder already is, while RelocateRepository takes the path it is to
  // move to. Both are three strings in the same order, so the compiler will not catch a mix-up.
  base::Result<std::string> LocateRepository(const base::Context& ctx, const std::string& server_id,
                                             const std::string& repo_id,
                                             const std::string& existing_local_path) override;
  base::Result<actions::LifecycleStatus> LocateStatus(const base::Context& ctx,
                                                      const std::string& operation_id) override;

 private:
  const RepositoryLocateClient* client_;
};

// InstallRelocator receives only a RepositoryRelocator and looks for the conversion and shortcut
// ports on that same value. They are found because this one class implements them all; moving
// either port to another class would leave it empty in the config.
class RepositoryRelocateAdapter : public actions::RepositoryRelocator,
                                  public actions::RecoveryRepositoryRelocator,
                                  public actions::RepositoryConverter,
                                  public actions::ExplorerShortcutManager {
 public:
  explicit RepositoryRelocateAdapter(const RepositoryRelocateClient& client) : client_(&client) {}
  base::Result<std::string> RelocateRepository(const base::Context& ctx, const std::string& server_id,
                                               const std::string& repo_id, const std::string& new_local_path) override;
  // The client has one RepoRelocate for both kinds of relocation, so whatever separates them lies
  // in the payload or in the check of the answer. RelocationStatus likewise serves both.
  base::Result<std::string> RelocateRecoveryRepository(const base::Context& ctx, const std::string& server_id,
                                                       const std::string& repo_id,
                                                       const std::string& new_local_path) override;
  base::Result<actions::LifecycleStatus> RelocationStatus(const base::Context& ctx,
                                                          const std::string& operation_id) override;
  // Has three outcomes: an error, success without a receipt, and success with one. A caller must
  // test the result first and then the optional before reading the receipt.
  base::Result<std::optional<actions::WCConversionReceipt>> WCConversion(
      const base::Context& ctx, const actions::WCConversionRequest& request) override;
  // visible has three states: true, false and no value. Test has_value() apart from the value,
  // since an optional holding false still converts to true in a condition.
  base::Result<actions::ExplorerShortcutPreference> ExplorerShortcut(const base::Context& ctx,
                                                                     const std::string& server_id,
                                                                     const std::string& repo_id,
                                                                     std::optional<bool> visible,
                                                                     const std::string& wc_id) override;

 private:
  const RepositoryRelocateClient* client_;
};

class RepositoryDetachAdapter : public actions::RepositoryDetacher, public actions::LocalFolderDetacher {
 public:
  explicit RepositoryDetachAdapter(const RepositoryDetachClient& client) : client_(&client) {}
  // Shares its parameter types with DetachRepositoryDeletingLocal, but the last flag means
  // something else there, so a true given to the wrong method compiles and asks for a different
  // deletion. Only a Status comes back, with no operation_id to follow later.
  base::Status DetachRepository(const base::Context& ctx, const std::string& server_id, const std::string& repo_id,
                                bool delete_repository) override;
  base::Status DetachRepositoryDeletingLocal(const base::Context& ctx, const std::string& server_id,
                                             const std::string& repo_id, bool discard_unpublished) override;

 private:
  const RepositoryDetachClient* client_;
};

class RepositoryDumpLoadAdapter : public actions::RepositoryDumpLoader {
 public:
  explicit RepositoryDumpLoadAdapter(const RepositoryDumpLoadClient& client) : client_(&client) {}
  // The two ids are all the caller supplies; no dump path passes through here. As with a detach,
  // the returned Status is the whole outcome, because the client behind it has no status read.
  base::Status LoadDump(const base::Context& ctx, const std::string& server_id, const std::string& repo_id) override;

 private:
  const RepositoryDumpLoadClient* client_;
};

class IntentResolverAdapter : public actions::IntentResolver {
 public:
  explicit IntentResolverAdapter(const IntentResolutionClient& client) : client_(&client) {}
  base::Result<actions::IntentResolutionPlan> PlanIntents(const base::Context& ctx,
                                                          const std::string& repo_id) override;
  // Needs a plan_id, so PlanIntents has to come first for the same repo_id. ApplyCommitRecovery
  // takes the same string types; keep each plan's id with its own apply call.
  base::Status ApplyIntents(const base::Context& ctx, const std::string& repo_id, const std::string& plan_id,
                            const std::string& choice) override;
  base::Result<actions::CommitRecoveryPlan> PlanCommitRecovery(const base::Context& ctx,
                                                               const std::string& repo_id) override;
  base::Status ApplyCommitRecovery(const base::Context& ctx, const std::string& repo_id, const std::string& plan_id,
                                   const std::string& choice) override;

 private:
  const IntentResolutionClient* client_;
};

// The lifecycle adapters over one contract client, as the desktop program
// holds them for its controller.
struct LifecycleAdapters {
  // The contract client is taken by value and moved in, so the caller gives up its copy. The
  // adapters are then built by their default initializers.
  explicit LifecycleAdapters(ipcclient::Client contract) : client(std::move(contract)) {}
  // Must stay declared above the adapters: members are built in declaration order, and each
  // adapter converts this object to its own interface. They keep its address, so the whole struct
  // has to stay where it was built; copied adapters would still point at the source's client.
  RepositoryContractClient client;
  RepositoryCreateAdapter create{client};
  RepositoryAttachAdapter attach{client};
  RepositoryLocateAdapter locate{client};
  // The client is of the full type, so conversion and shortcut are found here when asked for, as
  // are anchor creation for attach and the local delete for detach.
  RepositoryRelocateAdapter relocate{client};
  RepositoryDetachAdapter detach{client};
  RepositoryDumpLoadAdapter dump_load{client};
  IntentResolverAdapter intents{client};

  // Gives cfg every lifecycle port but the repair and the recovery
  // dismissal; the adapters must outlive the controller built from it.
  void Install(actions::Config& cfg);
};

// The relocator in cfg, and beside it the conversion and shortcut ports when
// the same value offers them; else those two stay empty.
void InstallRelocator(actions::Config& cfg, std::shared_ptr<actions::RepositoryRelocator> relocator);

}  // namespace tavrel::adapters
