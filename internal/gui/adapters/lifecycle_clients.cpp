// lifecycle_clients.cpp: the lifecycle commands sent once each, their
// answers read strictly as their records.
#include "internal/gui/adapters/lifecycle_clients.hpp"

namespace tavrel::adapters {

namespace {

using Lifecycle = Answer<cv1::RepoLifecycleResult>;

}  // namespace

// Reads the state of an operation named by the payload alone. The repository argument is not
// filled from the payload, unlike in the commands below that carry a RepoID.
Lifecycle RepositoryContractClient::RepoLifecycleStatus(const base::Context& ctx,
                                                        const cv1::RepoLifecycleStatusPayload& payload) const {
  return CallForAnswer<cv1::RepoLifecycleResult>(client_, ctx, "repo.lifecycle_status", "", cv1::Marshal(payload));
}

// A creation has no existing repository to address, so here too the repository argument does not
// come from the payload. Plain and archive creations share this command, and only the payload can
// tell them apart.
Lifecycle RepositoryContractClient::RepoCreateRequest(const base::Context& ctx,
                                                      const cv1::RepoCreateRequestPayload& payload) const {
  return CallForAnswer<cv1::RepoLifecycleResult>(client_, ctx, "repo.create_request", "", cv1::Marshal(payload));
}

// The repository id is taken from the payload for the envelope, so the two cannot disagree. With
// payload.RepoID "r1", the envelope names "r1" and the whole payload is marshalled beside it. The
// other commands that pass payload.RepoID work alike.
Lifecycle RepositoryContractClient::RepoAttachIntent(const base::Context& ctx,
                                                     const cv1::RepoAttachIntentPayload& payload) const {
  return CallForAnswer<cv1::RepoLifecycleResult>(client_, ctx, "repo.attach_intent", payload.RepoID,
                                                 cv1::Marshal(payload));
}

// Sends only the approval. Nothing here checks that an intent went before it, so the order is the
// caller's to keep.
Lifecycle RepositoryContractClient::RepoAttachApprove(const base::Context& ctx,
                                                      const cv1::RepoAttachApprovePayload& payload) const {
  return CallForAnswer<cv1::RepoLifecycleResult>(client_, ctx, "repo.attach_approve", payload.RepoID,
                                                 cv1::Marshal(payload));
}

// Answers with a head write record, so it cannot use the Lifecycle alias. The type argument of
// CallForAnswer must match the declared return type, since it selects the record the answer is
// read as.
Answer<cv1::RepoHeadWriteResult> RepositoryContractClient::AnchorCreate(
    const base::Context& ctx, const cv1::RepoAnchorCreatePayload& payload) const {
  return CallForAnswer<cv1::RepoHeadWriteResult>(client_, ctx, "repo.anchor_create", payload.RepoID,
                                                 cv1::Marshal(payload));
}

Lifecycle RepositoryContractClient::RepoLocate(const base::Context& ctx, const cv1::RepoLocatePayload& payload) const {
  return CallForAnswer<cv1::RepoLifecycleResult>(client_, ctx, "repo.locate", payload.RepoID, cv1::Marshal(payload));
}

// Returns the answer to the request itself; later state is read with RepoLifecycleStatus, which
// this interface shares with create, attach and locate.
Lifecycle RepositoryContractClient::RepoRelocate(const base::Context& ctx,
                                                 const cv1::RepoRelocatePayload& payload) const {
  return CallForAnswer<cv1::RepoLifecycleResult>(client_, ctx, "repo.relocate", payload.RepoID, cv1::Marshal(payload));
}

// One of two commands here with a status record of their own, the other being the shortcut;
// neither answer can be handled as a lifecycle result.
Answer<cv1::WCConversionStatus> RepositoryContractClient::WCConversion(const base::Context& ctx,
                                                                       const cv1::WCConversionPayload& payload) const {
  return CallForAnswer<cv1::WCConversionStatus>(client_, ctx, "repo.wc_conversion", payload.RepoID,
                                                cv1::Marshal(payload));
}

Answer<cv1::RepoExplorerShortcutStatus> RepositoryContractClient::RepoExplorerShortcut(
    const base::Context& ctx, const cv1::RepoExplorerShortcutPayload& payload) const {
  return CallForAnswer<cv1::RepoExplorerShortcutStatus>(client_, ctx, "repo.explorer_shortcut", payload.RepoID,
                                                        cv1::Marshal(payload));
}

Lifecycle RepositoryContractClient::RepoDetach(const base::Context& ctx, const cv1::RepoDetachPayload& payload) const {
  return CallForAnswer<cv1::RepoLifecycleResult>(client_, ctx, "repo.detach", payload.RepoID, cv1::Marshal(payload));
}

// Takes the same payload type as RepoDetach, so the command name is all that separates a delete
// from a detach. Mixing up the two strings would still compile.
Lifecycle RepositoryContractClient::RepoDelete(const base::Context& ctx, const cv1::RepoDetachPayload& payload) const {
  return CallForAnswer<cv1::RepoLifecycleResult>(client_, ctx, "repo.delete", payload.RepoID, cv1::Marshal(payload));
}

// Adds nothing to the request: the payload must already ask for the local folder's deletion, or
// this is an ordinary detach. The method exists so that support for it can be discovered by
// interface. The call to RepoDetach is virtual, so a subclass that overrides that one changes this
// one too.
Lifecycle RepositoryContractClient::RepoDetachDeletingLocal(const base::Context& ctx,
                                                            const cv1::RepoDetachPayload& payload) const {
  return RepoDetach(ctx, payload);
}

// Reports through its own answer, as no status read belongs to the dump load interface. The
// caller's wait therefore has to cover the load.
Lifecycle RepositoryContractClient::RepoLoadDump(const base::Context& ctx,
                                                 const cv1::RepoLoadDumpPayload& payload) const {
  return CallForAnswer<cv1::RepoLifecycleResult>(client_, ctx, "repo.load_dump", payload.RepoID, cv1::Marshal(payload));
}

// The repository id is the only input, so it goes in the envelope and there is no payload record
// to marshal.
Answer<cv1::IntentPlan> RepositoryContractClient::RepoIntentPlan(const base::Context& ctx,
                                                                 const std::string& repo_id) const {
  return CallForAnswer<cv1::IntentPlan>(client_, ctx, "repo.intent.plan", repo_id, "");
}

// The id comes as a separate argument and not from the payload, so nothing here ties the two
// together. The caller must pass the repository for which the plan was made.
Answer<cv1::IntentApplyResult> RepositoryContractClient::RepoIntentApply(const base::Context& ctx,
                                                                         const std::string& repo_id,
                                                                         const cv1::IntentApplyPayload& payload) const {
  return CallForAnswer<cv1::IntentApplyResult>(client_, ctx, "repo.intent.apply", repo_id, cv1::Marshal(payload));
}

Answer<cv1::CommitRecoveryPlan> RepositoryContractClient::RepoCommitRecoveryPlan(const base::Context& ctx,
                                                                                 const std::string& repo_id) const {
  return CallForAnswer<cv1::CommitRecoveryPlan>(client_, ctx, "repo.commit_recovery.plan", repo_id, "");
}

// Plan and apply are separate requests and no plan is kept between them in this class; what links
// them has to travel in the payload.
Answer<cv1::CommitRecoveryApplyResult> RepositoryContractClient::RepoCommitRecoveryApply(
    const base::Context& ctx, const std::string& repo_id, const cv1::CommitRecoveryApplyPayload& payload) const {
  return CallForAnswer<cv1::CommitRecoveryApplyResult>(client_, ctx, "repo.commit_recovery.apply", repo_id,
                                                       cv1::Marshal(payload));
}

}  // namespace tavrel::adapters
