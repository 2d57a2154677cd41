// clients.cpp: the narrow clients over the contract client: each command
// sent once, its answer read strictly as its record.
#include "internal/gui/adapters/clients.hpp"

namespace tavrel::adapters {

// The two empty strings are the repository ID and the payload: this call names no repository and
// carries no arguments. An answer of "{}" becomes nullopt in CallForAnswer, so a successful result
// does not by itself mean there is a plan to read.
Answer<cv1::UpdatePlanResult> ContractClient::UpdatePlan(const base::Context& ctx) const {
  return CallForAnswer<cv1::UpdatePlanResult>(client_, ctx, "update.plan", "", "");
}

Answer<cv1::UpdateApplyResult> ContractClient::UpdateApply(const base::Context& ctx) const {
  return CallForAnswer<cv1::UpdateApplyResult>(client_, ctx, "update.apply", "", "");
}

// Restart and shutdown share one record type, so only the command name tells them apart here; a
// swapped literal would still compile.
Answer<cv1::SystemLifecycleResult> ContractClient::SystemRestart(const base::Context& ctx) const {
  return CallForAnswer<cv1::SystemLifecycleResult>(client_, ctx, "system.restart", "", "");
}

Answer<cv1::SystemLifecycleResult> ContractClient::SystemShutdown(const base::Context& ctx) const {
  return CallForAnswer<cv1::SystemLifecycleResult>(client_, ctx, "system.shutdown", "", "");
}

Answer<cv1::ServerDetachResult> ContractClient::ServerDetach(const base::Context& ctx,
                                                             const cv1::ServerDetachPayload& payload) const {
  // The payload is marshalled whole, and the repository argument stays empty even though a payload
  // is sent.
  return CallForAnswer<cv1::ServerDetachResult>(client_, ctx, "server.detach", "", cv1::Marshal(payload));
}

Answer<cv1::ServerSetSessionTimeoutResult> ContractClient::ServerSetSessionTimeout(
    const base::Context& ctx, const cv1::ServerSetSessionTimeoutPayload& payload) const {
  return CallForAnswer<cv1::ServerSetSessionTimeoutResult>(client_, ctx, "server.set_session_timeout", "",
                                                           cv1::Marshal(payload));
}

base::Status ContractClient::RepoRecoveryDismiss(const base::Context& ctx,
                                                 const cv1::RepoRecoveryDismissPayload& payload) const {
  // The raw answer is checked for failure and then dropped, so "{}" and a full record both give
  // Ok. This is why the method calls the client directly instead of going through CallForAnswer,
  // which would need a record type to decode into.
  base::Result<cv1::RawJSON> raw = client_.Call(ctx, "repo.recovery_dismiss", payload.RepoID, cv1::Marshal(payload));
  if (!raw) return base::Fail(raw.error());
  return base::Ok();
}

Answer<cv1::RealmAliasClaimResult> ContractClient::RealmAliasClaim(const base::Context& ctx,
                                                                   const cv1::RealmAliasClaimPayload& payload) const {
  return CallForAnswer<cv1::RealmAliasClaimResult>(client_, ctx, "realm.alias_claim", "", cv1::Marshal(payload));
}

// Inside the class the bare name LockReleaseRequest means this method, so the record of the same
// name has to be written with its cv1 qualifier.
Answer<cv1::LockReleaseRequest> ContractClient::LockReleaseRequest(
    const base::Context& ctx, const cv1::LockReleaseRequestPayload& payload) const {
  return CallForAnswer<cv1::LockReleaseRequest>(client_, ctx, "lock.release-request", payload.RepoID,
                                                cv1::Marshal(payload));
}

Answer<cv1::LockReleaseRequest> ContractClient::LockReleaseAccept(
    const base::Context& ctx, const cv1::LockReleaseDecisionPayload& payload) const {
  // Unlike the request itself, a decision goes out with an empty repository argument; what it
  // refers to travels in the payload.
  return CallForAnswer<cv1::LockReleaseRequest>(client_, ctx, "lock.release-request-accept", "", cv1::Marshal(payload));
}

Answer<cv1::LockReleaseRequest> ContractClient::LockReleaseDismiss(
    const base::Context& ctx, const cv1::LockReleaseDecisionPayload& payload) const {
  return CallForAnswer<cv1::LockReleaseRequest>(client_, ctx, "lock.release-request-dismiss", "",
                                                cv1::Marshal(payload));
}

Answer<cv1::PublicShareResult> ContractClient::PublicShareCreate(const base::Context& ctx,
                                                                 const cv1::PublicShareCreatePayload& payload) const {
  // The repository ID sits one level down, in the declaration nested in the payload, and must be
  // taken from there for the call's own argument.
  return CallForAnswer<cv1::PublicShareResult>(client_, ctx, "repo.public_share_create",
                                               payload.PublicShareDeclaration.RepoID, cv1::Marshal(payload));
}

Answer<cv1::RepoLifecycleResult> ContractClient::RepoLifecycleRepair(
    const base::Context& ctx, const cv1::RepoLifecycleRepairPayload& payload) const {
  return CallForAnswer<cv1::RepoLifecycleResult>(client_, ctx, "repo.lifecycle_repair", payload.RepoID,
                                                 cv1::Marshal(payload));
}

}  // namespace tavrel::adapters
