// lifecycle_clients.hpp: the contract operations of the repository
// lifecycle adapters, one narrow interface per adapter, and
// RepositoryContractClient, which serves all of them over the daemon's
// contract client. Operations an adapter may find missing (anchor creation,
// conversion, the shortcut, the local delete) have interfaces of their own
// that the adapter asks its client for on every call.
#pragma once

#include <string>

#include "internal/gui/adapters/clients.hpp"

namespace tavrel::adapters {

// The shared read behind create, attach, locate and relocate. Those interfaces inherit it
// virtually, so a class that implements several of them holds one such base and converts to it
// without ambiguity.
class LifecycleStatusClient {
 public:
  // Makes deletion through an interface pointer correct, and the interfaces derived from this one
  // inherit it. Those without this base declare their own.
  virtual ~LifecycleStatusClient() = default;
  virtual Answer<cv1::RepoLifecycleResult> RepoLifecycleStatus(
      const base::Context& ctx, const cv1::RepoLifecycleStatusPayload& payload) const = 0;
};

// Keep the inheritance virtual here and in the other three. If one of them dropped it,
// RepositoryContractClient would hold two status bases and its conversion to LifecycleStatusClient
// would no longer compile.
class RepositoryCreateClient : public virtual LifecycleStatusClient {
 public:
  virtual Answer<cv1::RepoLifecycleResult> RepoCreateRequest(const base::Context& ctx,
                                                             const cv1::RepoCreateRequestPayload& payload) const = 0;
};

class RepositoryAttachClient : public virtual LifecycleStatusClient {
 public:
  // First half of an attachment; RepoAttachApprove is the second. Both are required of an attach
  // client, so the adapter can count on the pair without asking.
  virtual Answer<cv1::RepoLifecycleResult> RepoAttachIntent(const base::Context& ctx,
                                                            const cv1::RepoAttachIntentPayload& payload) const = 0;
  virtual Answer<cv1::RepoLifecycleResult> RepoAttachApprove(const base::Context& ctx,
                                                             const cv1::RepoAttachApprovePayload& payload) const = 0;
};

// Kept apart from RepositoryAttachClient so that a client without anchors can still be handed to
// the attach adapter. Making it a base there would force each attach client to implement it and
// would turn a runtime answer into a compile-time demand.
class RepositoryAnchorClient {
 public:
  virtual ~RepositoryAnchorClient() = default;
  virtual Answer<cv1::RepoHeadWriteResult> AnchorCreate(const base::Context& ctx,
                                                        const cv1::RepoAnchorCreatePayload& payload) const = 0;
};

class RepositoryLocateClient : public virtual LifecycleStatusClient {
 public:
  virtual Answer<cv1::RepoLifecycleResult> RepoLocate(const base::Context& ctx,
                                                      const cv1::RepoLocatePayload& payload) const = 0;
};

// Only relocation is required of a relocate client. Conversion and the shortcut are separate
// interfaces below, and a client offers them by deriving from them as well.
class RepositoryRelocateClient : public virtual LifecycleStatusClient {
 public:
  virtual Answer<cv1::RepoLifecycleResult> RepoRelocate(const base::Context& ctx,
                                                        const cv1::RepoRelocatePayload& payload) const = 0;
};

// Has no tie to RepositoryRelocateClient, so it cannot be reached through that type by an ordinary
// conversion. The virtual functions on both sides are what let a client be asked for it at run
// time.
class WCConversionClient {
 public:
  virtual ~WCConversionClient() = default;
  virtual Answer<cv1::WCConversionStatus> WCConversion(const base::Context& ctx,
                                                       const cv1::WCConversionPayload& payload) const = 0;
};

class ExplorerShortcutClient {
 public:
  virtual ~ExplorerShortcutClient() = default;
  virtual Answer<cv1::RepoExplorerShortcutStatus> RepoExplorerShortcut(
      const base::Context& ctx, const cv1::RepoExplorerShortcutPayload& payload) const = 0;
};

// Has no status read, unlike the create to relocate interfaces. The answer to the call is the only
// report of the outcome, which is why a detach or delete needs a long wait.
class RepositoryDetachClient {
 public:
  virtual ~RepositoryDetachClient() = default;
  virtual Answer<cv1::RepoLifecycleResult> RepoDetach(const base::Context& ctx,
                                                      const cv1::RepoDetachPayload& payload) const = 0;
  // Same signature as RepoDetach, so an implementation or test double that swaps the two compiles
  // without complaint.
  virtual Answer<cv1::RepoLifecycleResult> RepoDelete(const base::Context& ctx,
                                                      const cv1::RepoDetachPayload& payload) const = 0;
};

// Separate from RepositoryDetachClient although it takes the same payload: a client that cannot
// delete the local folder leaves this out, and the adapter can then refuse before sending an
// ordinary detach in its place.
class RepositoryLocalDeleteClient {
 public:
  virtual ~RepositoryLocalDeleteClient() = default;
  // repo.detach with the local folder deleted as well.
  virtual Answer<cv1::RepoLifecycleResult> RepoDetachDeletingLocal(const base::Context& ctx,
                                                                   const cv1::RepoDetachPayload& payload) const = 0;
};

// Like detach, gives its outcome only in the answer, with no operation to look up afterwards.
class RepositoryDumpLoadClient {
 public:
  virtual ~RepositoryDumpLoadClient() = default;
  virtual Answer<cv1::RepoLifecycleResult> RepoLoadDump(const base::Context& ctx,
                                                        const cv1::RepoLoadDumpPayload& payload) const = 0;
};

// The repository of these commands travels in the request's envelope.
class IntentResolutionClient {
 public:
  virtual ~IntentResolutionClient() = default;
  // Plans are read with the repository id alone; the matching apply adds a payload. Use the same
  // repo_id for both, since the payload is not checked against it at this level.
  virtual Answer<cv1::IntentPlan> RepoIntentPlan(const base::Context& ctx, const std::string& repo_id) const = 0;
  virtual Answer<cv1::IntentApplyResult> RepoIntentApply(const base::Context& ctx, const std::string& repo_id,
                                                         const cv1::IntentApplyPayload& payload) const = 0;
  virtual Answer<cv1::CommitRecoveryPlan> RepoCommitRecoveryPlan(const base::Context& ctx,
                                                                 const std::string& repo_id) const = 0;
  virtual Answer<cv1::CommitRecoveryApplyResult> RepoCommitRecoveryApply(
      const base::Context& ctx, const std::string& repo_id, const cv1::CommitRecoveryApplyPayload& payload) const = 0;
};

// Every lifecycle client over one contract client, which opens a connection
// per request; copies share nothing else.
class RepositoryContractClient : public RepositoryCreateClient,
                                 public RepositoryAttachClient,
                                 public RepositoryAnchorClient,
                                 public RepositoryLocateClient,
                                 public RepositoryRelocateClient,
                                 public WCConversionClient,
                                 public ExplorerShortcutClient,
                                 public RepositoryDetachClient,
                                 public RepositoryLocalDeleteClient,
                                 public RepositoryDumpLoadClient,
                                 public IntentResolutionClient {
 public:
  // Takes the client by value and moves it into place, so a caller may pass a temporary or keep
  // its own copy. Being explicit, it prevents a contract client from turning silently into this
  // type.
  explicit RepositoryContractClient(ipcclient::Client client) : client_(std::move(client)) {}
  // This one override serves all four interfaces that share the status base, so a change here
  // alters how creation, attachment, location and relocation are followed. The override keyword
  // turns a signature that drifts from its interface into a compile error.
  Answer<cv1::RepoLifecycleResult> RepoLifecycleStatus(const base::Context& ctx,
                                                       const cv1::RepoLifecycleStatusPayload& payload) const override;
  Answer<cv1::RepoLifecycleResult> RepoCreateRequest(const base::Context& ctx,
                                                     const cv1::RepoCreateRequestPayload& payload) const override;
  Answer<cv1::RepoLifecycleResult> RepoAttachIntent(const base::Context& ctx,
                                                    const cv1::RepoAttachIntentPayload& payload) const override;
  Answer<cv1::RepoLifecycleResult> RepoAttachApprove(const base::Context& ctx,
                                                     const cv1::RepoAttachApprovePayload& payload) const override;
  // With the conversion, shortcut and local delete, this is an operation adapters ask for at run
  // time. Dropping its interface from the base list, and override here, would still compile, yet
  // the attach adapter would begin to refuse anchors.
  Answer<cv1::RepoHeadWriteResult> AnchorCreate(const base::Context& ctx,
                                                const cv1::RepoAnchorCreatePayload& payload) const override;
  Answer<cv1::RepoLifecycleResult> RepoLocate(const base::Context& ctx,
                                              const cv1::RepoLocatePayload& payload) const override;
  Answer<cv1::RepoLifecycleResult> RepoRelocate(const base::Context& ctx,
                                                const cv1::RepoRelocatePayload& payload) const override;
  Answer<cv1::WCConversionStatus> WCConversion(const base::Context& ctx,
                                               const cv1::WCConversionPayload& payload) const override;
  Answer<cv1::RepoExplorerShortcutStatus> RepoExplorerShortcut(
      const base::Context& ctx, const cv1::RepoExplorerShortcutPayload& payload) const override;
  Answer<cv1::RepoLifecycleResult> RepoDetach(const base::Context& ctx,
                                              const cv1::RepoDetachPayload& payload) const override;
  Answer<cv1::RepoLifecycleResult> RepoDelete(const base::Context& ctx,
                                              const cv1::RepoDetachPayload& payload) const override;
  // Passes its payload unchanged to RepoDetach, so the request to delete the local folder has to
  // be set in the payload by the caller.
  Answer<cv1::RepoLifecycleResult> RepoDetachDeletingLocal(const base::Context& ctx,
                                                           const cv1::RepoDetachPayload& payload) const override;
  Answer<cv1::RepoLifecycleResult> RepoLoadDump(const base::Context& ctx,
                                                const cv1::RepoLoadDumpPayload& payload) const override;
  Answer<cv1::IntentPlan> RepoIntentPlan(const base::Context& ctx, const std::string& repo_id) const override;
  Answer<cv1::IntentApplyResult> RepoIntentApply(const base::Context& ctx, const std::string& repo_id,
                                                 const cv1::IntentApplyPayload& payload) const override;
  Answer<cv1::CommitRecoveryPlan> RepoCommitRecoveryPlan(const base::Context& ctx,
                                                         const std::string& repo_id) const override;
  Answer<cv1::CommitRecoveryApplyResult> RepoCommitRecoveryApply(
      const base::Context& ctx, const std::string& repo_id,
      const cv1::CommitRecoveryApplyPayload& payload) const override;

 private:
  // The only state of the class. The operations are const and reach it as a const object, so they
  // keep nothing in this class between calls, and the adapters can share one instance through
  // const pointers.
  ipcclient::Client client_;
};

}  // namespace tavrel::adapters
