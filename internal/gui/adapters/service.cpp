// service.cpp: the echo rule of each remaining service port, its local
// error texts, and the draft lease handed on as a context and a stop.
#include "internal/gui/adapters/service.hpp"

#include <memory>

#include "pkg/ipcclient/operations.hpp"

namespace tavrel::adapters {

namespace {

// Wraps a fixed text as an error for conditions found on this side of the call, such as an absent
// client or a reply that cannot be used. Errors that come from the client are passed on as they
// are, so the two kinds stay distinguishable by their text.
base::Error serviceFailure(std::string_view text) { return base::Error::New(std::string(text)); }

}  // namespace

// Clients.

Answer<cv1::ServerForceDropResult> ServiceClient::ServerForceDrop(const base::Context& ctx,
                                                                  const cv1::ServerForceDropPayload& payload) const {
  // The argument after the command name carries the repository id in RepoPublish. This command is
  // not tied to one repository, so it stays empty and the server id travels inside the payload.
  return CallForAnswer<cv1::ServerForceDropResult>(client_, ctx, "server.force_drop", "", cv1::Marshal(payload));
}

base::Result<actions::ShoutDraft> ServiceClient::BeginShoutDraft(const base::Context& ctx,
                                                                 const std::string& repo_id) const {
  // A failed begin returns before any shared holder is created, so the caller gets either an error
  // or a draft with both a context and a stop, never half of one.
  base::Result<ipcclient::ShoutDraftLease> lease = client_.BeginShoutDraft(ctx, repo_id);
  if (!lease) return base::Fail(lease.error());
  // The lease lives as long as anybody may still stop it; its context is a
  // copy that names the token.
  auto held = std::make_shared<ipcclient::ShoutDraftLease>(std::move(*lease));
  // The lambda captures the shared pointer by value, so each copy of stop refers to the same
  // lease, and the lease is destroyed only when the last copy goes. Capturing a reference or raw
  // pointer would leave stop dangling once this function returns.
  return actions::ShoutDraft{.ctx = held->Context(), .stop = [held] { held->Stop(); }};
}

Answer<cv1::RepoPublishResult> ServiceClient::RepoPublish(const base::Context& ctx, const std::string& repo_id,
                                                          const std::string& comment) const {
  // The draft token is read from the context, not passed as a parameter, so the caller must
  // publish under the context that BeginShoutDraft handed out or one derived from it. A context
  // without a token still publishes, with an empty DraftToken.
  const cv1::RepoPublishPayload payload{.DraftToken = ipcclient::DraftToken(ctx).value_or(""), .Comment = comment};
  return CallForAnswer<cv1::RepoPublishResult>(client_, ctx, "repo.publish", repo_id, cv1::Marshal(payload));
}

base::Status ServiceClient::SyncPause(const base::Context& ctx, bool paused) const {
  return client_.SyncPause(ctx, paused);
}

base::Status ServiceClient::NoticeAck(const base::Context& ctx, const std::string& notice_id) const {
  return client_.NoticeAck(ctx, notice_id);
}

base::Status ServiceClient::RepoPause(const base::Context& ctx, const std::string& server_id,
                                      const std::string& repo_id, bool paused) const {
  return client_.RepoPause(ctx, server_id, repo_id, paused);
}

Answer<cv1::RepoReservationListResult> ServiceClient::RepoReservationList(
    const base::Context& ctx, const cv1::RepoReservationListPayload& payload) const {
  return CallForAnswer<cv1::RepoReservationListResult>(client_, ctx, "repo.reservation_list", "",
                                                       cv1::Marshal(payload));
}

base::Status ServiceClient::RepoReservationRelease(const base::Context& ctx,
                                                   const cv1::RepoReservationReleasePayload& payload) const {
  return client_.RepoReservationRelease(ctx, payload);
}

base::Status ServiceClient::RepoRenameUnportable(const base::Context& ctx,
                                                 const cv1::RepoRenameUnportablePayload& payload) const {
  return client_.RepoRenameUnportable(ctx, payload);
}

// Adapters.

base::Status ServerForceDropAdapter::ForceDropServer(const base::Context& ctx, const std::string& server_id) {
  // The cast yields null both for a null client and for one that does not implement the force-drop
  // interface, so one check covers both and nothing is sent.
  const auto* dropper = dynamic_cast<const ServerForceDropClient*>(client_);
  if (dropper == nullptr)
    return base::Fail(serviceFailure("daemon client cannot remove a server without its confirmation"));
  Answer<cv1::ServerForceDropResult> answer = dropper->ServerForceDrop(ctx, {.ServerID = server_id});
  if (!answer) return base::Fail(answer.error());
  // A successful call is not enough: the reply must be present and name the same server. If "s1"
  // was requested and the reply names "s2", or there is no reply body, the removal is reported as
  // failed.
  if (!*answer || (*answer)->ServerID != server_id)
    return base::Fail(serviceFailure("daemon did not complete server removal"));
  return base::Ok();
}

base::Result<actions::ShoutDraft> ShoutAdapter::BeginDraft(const base::Context& ctx, const std::string& repo_id) {
  if (client_ == nullptr) return base::Fail(serviceFailure("shout editor is unavailable"));
  return client_->BeginShoutDraft(ctx, repo_id);
}

base::Result<int64_t> ShoutAdapter::Publish(const base::Context& ctx, const std::string& repo_id,
                                            const std::string& comment) {
  if (client_ == nullptr) return base::Fail(serviceFailure("shout publish is unavailable"));
  // The limit is laid over the caller's context instead of replacing it, because RepoPublish looks
  // up the draft token in the context it receives.
  auto [bounded, release] = base::Context::WithTimeout(ctx, kPublishLimit);
  Answer<cv1::RepoPublishResult> answer = client_->RepoPublish(bounded, repo_id, comment);
  // Released as soon as the call returns and before the answer is examined, so both early error
  // returns below leave with the timeout already given up.
  release();
  if (!answer) return base::Fail(answer.error());
  // The call can succeed and still carry no result. This check must come before the dereference
  // that reads Revision.
  if (!*answer) return base::Fail(serviceFailure("daemon returned an empty publish result"));
  return (*answer)->Revision;
}

base::Status ShoutAdapter::SyncPause(const base::Context& ctx, bool paused) {
  // With no client there is nothing to pause, and this counts as success, unlike the other methods
  // of this adapter, which report an error.
  if (client_ == nullptr) return base::Ok();
  return client_->SyncPause(ctx, paused);
}

base::Status ShoutAdapter::RepoPause(const base::Context& ctx, const std::string& server_id, const std::string& repo_id,
                                     bool paused) {
  // Pausing one working copy is an optional ability looked up at run time, so a client may support
  // SyncPause and still be refused here.
  const auto* pauser = dynamic_cast<const RepoPauseClient*>(client_);
  if (pauser == nullptr) return base::Fail(serviceFailure("working-copy pause is unavailable"));
  return pauser->RepoPause(ctx, server_id, repo_id, paused);
}

base::Status ShoutAdapter::AckNotice(const base::Context& ctx, const std::string& notice_id) {
  if (client_ == nullptr) return base::Fail(serviceFailure("shout ack is unavailable"));
  return client_->NoticeAck(ctx, notice_id);
}

base::Result<std::vector<actions::Reservation>> ReservationAdapter::ListReservations(const base::Context& ctx,
                                                                                     const std::string& server_id) {
  Answer<cv1::RepoReservationListResult> answer = client_->RepoReservationList(ctx, {.ServerID = server_id});
  if (!answer) return base::Fail(answer.error());
  // An absent result is an error, while a result whose Reservations field is unset counts as an
  // empty list in the loop below.
  if (!*answer) return base::Fail(serviceFailure("daemon returned an empty reservation list"));
  std::vector<actions::Reservation> out;
  for (const cv1::Reservation& r : (*answer)->Reservations.value_or(std::vector<cv1::Reservation>{})) {
    // The id is left empty, so rows have to be told apart by their other fields. The server id is
    // the one asked for, not a value read from the row.
    out.push_back({.id = "",
                   .server_id = server_id,
                   .repo_id = r.RepoID,
                   .working_copy = r.WorkingCopy,
                   .path = r.Path,
                   .token = r.Token,
                   .owner_label = r.OwnerLabel,
                   .created_at = r.CreatedAt,
                   .can_release = r.CanRelease,
                   .local_changes = r.LocalChanges,
                   .active_passport = r.ActivePassport});
  }
  return out;
}

base::Status ReservationAdapter::ReleaseReservation(const base::Context& ctx,
                                                    const actions::ReservationReleaseRequest& request) {
  // The expected token and the risk confirmation are forwarded unchanged. Nothing is decided here,
  // and a refusal reaches the caller as the returned status.
  return client_->RepoReservationRelease(ctx, {.ServerID = request.server_id,
                                               .RepoID = request.repo_id,
                                               .Path = request.path,
                                               .ExpectedToken = request.expected_token,
                                               .ConfirmRisk = request.confirm_risk});
}

base::Status UnportableRenameAdapter::RenameUnportable(const base::Context& ctx, const std::string& server_id,
                                                       const std::string& repo_id, const std::string& path,
                                                       const std::string& new_name) {
  // Only the client's presence is checked here. The new name is sent as given, so a caller that
  // wants it validated beforehand must do that itself.
  if (client_ == nullptr) return base::Fail(serviceFailure("rename client is unavailable"));
  return client_->RepoRenameUnportable(ctx,
                                       {.ServerID = server_id, .RepoID = repo_id, .Path = path, .NewName = new_name});
}

}  // namespace tavrel::adapters
