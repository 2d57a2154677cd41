// realm.cpp: the echo rule of each realm and sharing port, its local error
// texts and the copies between contract and port records.
#include "internal/gui/adapters/realm.hpp"

namespace tavrel::adapters {

namespace {

// Errors built here stand for an answer that arrived but can't be used. A failed call keeps its
// own error and is passed on with answer.error(), so the texts given to this helper mark a
// missing, mismatched or unavailable result.
base::Error sharingFailure(std::string_view text) { return base::Error::New(std::string(text)); }

// An absent list and an empty one come out alike, as an empty vector, so callers loop without
// testing. The result is a full copy returned by value; a range-for that calls this directly keeps
// the copy alive until the loop ends.
template <typename T>
std::vector<T> listOf(const std::optional<std::vector<T>>& list) {
  return list.value_or(std::vector<T>{});
}

// Copies one to one and in the given order, duplicates included. An absent list gives an empty
// vector.
std::vector<actions::PublicShareObject> objectsOf(const std::optional<std::vector<cv1::PublicShareObject>>& list) {
  std::vector<actions::PublicShareObject> out;
  for (const cv1::PublicShareObject& o : listOf(list)) {
    out.push_back({.public_id = o.PublicID, .repo_path = o.RepoPath, .display_name = o.DisplayName, .size = o.Size});
  }
  return out;
}

// The conversion can't fail: an absent Shares list becomes an empty shares vector, while
// can_manage_invitations is still carried over. A caller therefore can't tell "no list" from "no
// shares".
actions::PublicShareList shareListOf(const cv1::PublicShareListResult& r) {
  actions::PublicShareList out{.can_manage_invitations = r.CanManageInvitations, .shares = {}};
  for (const cv1::PublicShareSummary& s : listOf(r.Shares)) {
    // Designated initialisers have to follow the order in which the target declares its fields, so
    // a new field must be slotted in at its place. A field left out compiles and silently takes
    // its default.
    out.shares.push_back({.invitation_message = s.InvitationMessage,
                          .public_url = s.PublicURL,
                          .channel_id = s.ChannelID,
                          .alias = s.Alias,
                          .slug = s.Slug,
                          .state = s.State,
                          .source_root = s.SourceRoot,
                          .updated_at = s.UpdatedAt,
                          .recipients = s.Recipients,
                          .password_protected = s.PasswordProtected,
                          .do_not_follow = s.DoNotFollow,
                          .objects = objectsOf(s.ObjectMap)});
  }
  return out;
}

// A channel's answer for the channel asked about and in the state its
// command leaves it in.
template <typename R>
base::Status channelAnswer(const Answer<R>& answer, const std::string& channel_id, std::string_view state,
                           std::string_view text) {
  // A failed call is reported with its own error before anything is dereferenced, since reading
  // *answer is valid only once this test has passed.
  if (!answer) return base::Fail(answer.error());
  // The null test must stay first, because the two comparisons read through the pointer-like
  // value. For example, revoking channel "c1" expects "c1" and "revoked": an answer of "c1" with
  // "active", or of "c2" with "revoked", fails with the caller's text.
  if (!*answer || (*answer)->ChannelID != channel_id || (*answer)->State != state)
    return base::Fail(sharingFailure(text));
  return base::Ok();
}

// A create has no channel id to compare with, as the answer is what brings it. The check therefore
// asks only for some non-empty id and the state "active", and the id itself is not handed back to
// the caller.
template <typename R>
base::Status newChannelAnswer(const Answer<R>& answer, std::string_view text) {
  if (!answer) return base::Fail(answer.error());
  if (!*answer || (*answer)->ChannelID.empty() || (*answer)->State != "active") return base::Fail(sharingFailure(text));
  return base::Ok();
}

// Create and update share this copy, so a new declaration field has to be added here once for
// both. AuthorityRepoID matters beyond the payload: the client methods also pass it as the repo
// argument of the call.
cv1::UploadChannelDeclaration channelDeclarationOf(const actions::UploadChannelDeclaration& d) {
  cv1::UploadChannelDeclaration out;
  out.ManageInvitations = d.manage_invitations;
  out.InvitationMessage = d.invitation_message;
  out.ResendInvitations = d.resend_invitations;
  out.AuthorityRepoID = d.authority_repo_id;
  out.Slug = d.slug;
  out.Kind = d.kind;
  out.Recipients = d.recipients;
  out.RequireOTP = d.require_otp;
  return out;
}

// Picks the fetch and shelf fields out of a lifecycle record that serves both the start of a fetch
// and later status queries. FetchError is copied as plain data, so a download that went wrong can
// still be a successful Result with its error field filled.
actions::ShelfDownload downloadOf(const cv1::RepoLifecycleResult& r) {
  return {.operation_id = r.OperationID,
          .fetch_id = r.FetchID,
          .upload_id = r.FetchUploadID,
          .local_path = r.LocalPath,
          .state = r.FetchState,
          .error = r.FetchError,
          .destination = r.FetchDestination,
          .parent_path = r.ShelfParentPath,
          .can_import = r.ShelfCanImport};
}

// Shared by fetch, import and status. It checks only that a result is there and compares no ids,
// so callers have to read state and error in the record to learn how the download stands.
base::Result<actions::ShelfDownload> downloadAnswer(const Answer<cv1::RepoLifecycleResult>& answer) {
  if (!answer) return base::Fail(answer.error());
  if (!*answer) return base::Fail(sharingFailure("missing shelf download result"));
  return downloadOf(**answer);
}

}  // namespace

// Clients.

Answer<cv1::RealmPublicBrandingResult> SharingClient::RealmPublicBranding(
    const base::Context& ctx, const cv1::RealmPublicBrandingGetPayload& payload) const {
  return CallForAnswer<cv1::RealmPublicBrandingResult>(client_, ctx, "realm.public_branding_get", "",
                                                       cv1::Marshal(payload));
}

Answer<cv1::RealmPublicBrandingResult> SharingClient::RealmSetPublicBranding(
    const base::Context& ctx, const cv1::RealmPublicBrandingSetPayload& payload) const {
  // Answers with the same result type as the get command, which lets RealmBrandingAdapter::accept
  // handle both.
  return CallForAnswer<cv1::RealmPublicBrandingResult>(client_, ctx, "realm.public_branding_set", "",
                                                       cv1::Marshal(payload));
}

Answer<cv1::RealmGrantRecipientsResult> SharingClient::RealmGrantRecipients(
    const base::Context& ctx, const cv1::RealmGrantRecipientsPayload& payload) const {
  // The repo id travels twice, as the call's own argument and inside the marshalled payload. Both
  // come from the same field, so they can't disagree.
  return CallForAnswer<cv1::RealmGrantRecipientsResult>(client_, ctx, "realm.grant_recipients", payload.RepoID,
                                                        cv1::Marshal(payload));
}

Answer<cv1::RealmSetVisibilityResult> SharingClient::RealmSetVisibility(
    const base::Context& ctx, const cv1::RealmSetVisibilityPayload& payload) const {
  return CallForAnswer<cv1::RealmSetVisibilityResult>(client_, ctx, "realm.set_visibility", "", cv1::Marshal(payload));
}

Answer<cv1::RealmGrantResult> SharingClient::RepoGrantAccess(const base::Context& ctx,
                                                             const cv1::RepoGrantAccessPayload& payload) const {
  // Granting and revoking share one result type, so only the State in the answer tells them apart.
  // RealmGrantAdapter checks it for that reason.
  return CallForAnswer<cv1::RealmGrantResult>(client_, ctx, "repo.grant_access", payload.RepoID, cv1::Marshal(payload));
}

Answer<cv1::RealmGrantResult> SharingClient::RepoRevokeAccess(const base::Context& ctx,
                                                              const cv1::RepoRevokeAccessPayload& payload) const {
  return CallForAnswer<cv1::RealmGrantResult>(client_, ctx, "repo.revoke_access", payload.RepoID,
                                              cv1::Marshal(payload));
}

Answer<cv1::RepoSetEditingPolicyResult> SharingClient::RepoSetEditingPolicy(
    const base::Context& ctx, const cv1::RepoSetEditingPolicyPayload& payload) const {
  return CallForAnswer<cv1::RepoSetEditingPolicyResult>(client_, ctx, "repo.set_editing_policy", payload.RepoID,
                                                        cv1::Marshal(payload));
}

Answer<cv1::PublicShareListResult> SharingClient::PublicShareList(const base::Context& ctx,
                                                                  const cv1::PublicShareListPayload& payload) const {
  return CallForAnswer<cv1::PublicShareListResult>(client_, ctx, "repo.public_share_list", payload.RepoID,
                                                   cv1::Marshal(payload));
}

Answer<cv1::PublicShareResult> SharingClient::PublicShareUpdate(const base::Context& ctx,
                                                                const cv1::PublicShareUpdatePayload& payload) const {
  // The repo id sits in the nested declaration here, unlike in the revoke and delete payloads, so
  // the declaration must be filled in before the call.
  return CallForAnswer<cv1::PublicShareResult>(client_, ctx, "repo.public_share_update",
                                               payload.PublicShareDeclaration.RepoID, cv1::Marshal(payload));
}

Answer<cv1::PublicShareResult> SharingClient::PublicShareRevoke(const base::Context& ctx,
                                                                const cv1::PublicShareChannelPayload& payload) const {
  // Revoke and delete take the same payload type and give the same result type. Only the command
  // name differs, and the state the adapter then expects: "revoked" here, "deleted" for the other.
  return CallForAnswer<cv1::PublicShareResult>(client_, ctx, "repo.public_share_revoke", payload.RepoID,
                                               cv1::Marshal(payload));
}

Answer<cv1::PublicShareResult> SharingClient::PublicShareDelete(const base::Context& ctx,
                                                                const cv1::PublicShareChannelPayload& payload) const {
  return CallForAnswer<cv1::PublicShareResult>(client_, ctx, "repo.public_share_delete", payload.RepoID,
                                               cv1::Marshal(payload));
}

Answer<cv1::UploadChannelListResult> SharingClient::UploadChannelList(
    const base::Context& ctx, const cv1::UploadChannelListPayload& payload) const {
  return CallForAnswer<cv1::UploadChannelListResult>(client_, ctx, "repo.upload_channel_list", payload.RepoID,
                                                     cv1::Marshal(payload));
}

Answer<cv1::UploadChannelResult> SharingClient::UploadChannelCreate(
    const base::Context& ctx, const cv1::UploadChannelCreatePayload& payload) const {
  // The call is addressed by the declaration's authority repo, not by an upload repo; the list
  // records carry the latter separately as UploadRepoID.
  return CallForAnswer<cv1::UploadChannelResult>(client_, ctx, "repo.upload_channel_create",
                                                 payload.UploadChannelDeclaration.AuthorityRepoID,
                                                 cv1::Marshal(payload));
}

Answer<cv1::UploadChannelResult> SharingClient::UploadChannelUpdate(
    const base::Context& ctx, const cv1::UploadChannelUpdatePayload& payload) const {
  return CallForAnswer<cv1::UploadChannelResult>(client_, ctx, "repo.upload_channel_update",
                                                 payload.UploadChannelDeclaration.AuthorityRepoID,
                                                 cv1::Marshal(payload));
}

Answer<cv1::UploadChannelResult> SharingClient::UploadChannelRevoke(
    const base::Context& ctx, const cv1::UploadChannelChannelPayload& payload) const {
  // For an existing channel the payload names its repo directly, where create and update take it
  // from the declaration.
  return CallForAnswer<cv1::UploadChannelResult>(client_, ctx, "repo.upload_channel_revoke", payload.RepoID,
                                                 cv1::Marshal(payload));
}

Answer<cv1::UploadChannelResult> SharingClient::UploadChannelDelete(
    const base::Context& ctx, const cv1::UploadChannelChannelPayload& payload) const {
  return CallForAnswer<cv1::UploadChannelResult>(client_, ctx, "repo.upload_channel_delete", payload.RepoID,
                                                 cv1::Marshal(payload));
}

Answer<cv1::QuarantineListResult> SharingClient::QuarantineList(const base::Context& ctx,
                                                                const cv1::QuarantineListPayload& payload) const {
  return CallForAnswer<cv1::QuarantineListResult>(client_, ctx, "repo.quarantine_list", "", cv1::Marshal(payload));
}

Answer<cv1::QuarantineHideResult> SharingClient::QuarantineHide(const base::Context& ctx,
                                                                const cv1::QuarantineItemPayload& payload) const {
  return CallForAnswer<cv1::QuarantineHideResult>(client_, ctx, "repo.quarantine_hide", "", cv1::Marshal(payload));
}

Answer<cv1::QuarantineFetchResult> SharingClient::QuarantineFetch(const base::Context& ctx,
                                                                  const cv1::QuarantineItemPayload& payload) const {
  return CallForAnswer<cv1::QuarantineFetchResult>(client_, ctx, "repo.quarantine_fetch", "", cv1::Marshal(payload));
}

Answer<cv1::ShelfListResult> SharingClient::ShelfList(const base::Context& ctx,
                                                      const cv1::ShelfListPayload& payload) const {
  return CallForAnswer<cv1::ShelfListResult>(client_, ctx, "repo.shelf_list", "", cv1::Marshal(payload));
}

Answer<cv1::RepoLifecycleResult> SharingClient::ShelfFetch(const base::Context& ctx,
                                                           const cv1::ShelfFetchPayload& payload) const {
  // Returns the same record type as RepoLifecycleStatus, so one conversion, downloadOf, reads both
  // the first answer and later progress.
  return CallForAnswer<cv1::RepoLifecycleResult>(client_, ctx, "repo.shelf_fetch", payload.RepoID,
                                                 cv1::Marshal(payload));
}

Answer<cv1::RepoLifecycleResult> SharingClient::RepoLifecycleStatus(
    const base::Context& ctx, const cv1::RepoLifecycleStatusPayload& payload) const {
  // The operation is looked up by the OperationID in the payload; the adapter supplies no repo or
  // server with it.
  return CallForAnswer<cv1::RepoLifecycleResult>(client_, ctx, "repo.lifecycle_status", "", cv1::Marshal(payload));
}

Answer<cv1::RealmRemoveBeginResult> SharingClient::RealmRemoveBegin(const base::Context& ctx,
                                                                    const cv1::RealmRemoveBeginPayload& payload) const {
  return CallForAnswer<cv1::RealmRemoveBeginResult>(client_, ctx, "realm.remove_begin", "", cv1::Marshal(payload));
}

Answer<cv1::RealmRemoveConfirmResult> SharingClient::RealmRemoveConfirm(
    const base::Context& ctx, const cv1::RealmRemoveConfirmPayload& payload) const {
  return CallForAnswer<cv1::RealmRemoveConfirmResult>(client_, ctx, "realm.remove_confirm", "", cv1::Marshal(payload));
}

Answer<cv1::RecoveryDownloadResult> SharingClient::RecoveryDownload(const base::Context& ctx,
                                                                    const cv1::RecoveryDownloadPayload& payload) const {
  return CallForAnswer<cv1::RecoveryDownloadResult>(client_, ctx, "recovery.download", "", cv1::Marshal(payload));
}

// Realm removal and its recovery archives.

base::Result<actions::RealmRemovalBeginResult> RealmRemovalAdapter::BeginRealmRemoval(
    const base::Context& ctx, const actions::RealmRemovalBeginRequest& request) {
  // First of two steps. The operation_id and recovery_kit_path returned here are the kind of
  // values ConfirmRealmRemoval takes, so a caller has to keep them between the two calls.
  Answer<cv1::RealmRemoveBeginResult> answer =
      client_->RealmRemoveBegin(ctx, {.ServerID = request.server_id,
                                      .NotificationEmail = request.notification_email,
                                      .RecoveryDirectory = request.recovery_directory,
                                      .ErasureRequested = request.erasure_requested});
  if (!answer) return base::Fail(answer.error());
  // Answers have two layers: the call may fail, or succeed without a result. The second case needs
  // a text of its own, since answer holds no error to pass on.
  if (!*answer) return base::Fail(sharingFailure("daemon returned an empty realm removal request"));
  // The reference points into the local answer, so the fields are copied into the returned record
  // before answer goes out of scope.
  const cv1::RealmRemoveBeginResult& r = **answer;
  return actions::RealmRemovalBeginResult{.operation_id = r.OperationID,
                                          .recovery_kit_path = r.RecoveryKitPath,
                                          .expires_at = r.ExpiresAt,
                                          .active_client_count = r.ActiveClientCount,
                                          .owned_repository_count = r.OwnedRepositoryCount,
                                          .foreign_grant_count = r.ForeignGrantCount};
}

// Second step of the removal, tied to the first by operation_id. The answer is checked only for
// being there; no id in it is compared with the request.
base::Result<actions::RealmRemovalConfirmResult> RealmRemovalAdapter::ConfirmRealmRemoval(
    const base::Context& ctx, const std::string& server_id, const std::string& operation_id, const cv1::Secret& otp,
    const std::string& kit_path) {
  cv1::RealmRemoveConfirmPayload payload;
  payload.ServerID = server_id;
  payload.OperationID = operation_id;
  payload.RecoveryKitPath = kit_path;
  // The one-time code stays a cv1::Secret all the way into the payload and is never unwrapped to a
  // plain string here. Keep it so, as other fields of the payload are ordinary strings.
  payload.OTP = otp;
  Answer<cv1::RealmRemoveConfirmResult> answer = client_->RealmRemoveConfirm(ctx, payload);
  if (!answer) return base::Fail(answer.error());
  if (!*answer) return base::Fail(sharingFailure("daemon returned an empty realm removal confirmation"));
  const cv1::RealmRemoveConfirmResult& r = **answer;
  return actions::RealmRemovalConfirmResult{.recovery_kit_path = r.RecoveryKitPath,
                                            .download_until = r.DownloadUntil,
                                            .admin_grace_until = r.AdminGraceUntil,
                                            .archive_count = r.ArchiveCount,
                                            .erasure_requested = r.ErasureRequested,
                                            .erasure_max_days = r.ErasureMaxDays};
}

// Returns the paths the daemon reports for one removal operation. A valid answer without a path
// list is a success with an empty vector, so callers must not take success to mean that at least
// one archive was written.
base::Result<std::vector<std::string>> RecoveryDownloadAdapter::DownloadRecovery(const base::Context& ctx,
                                                                                 const std::string& operation_id,
                                                                                 const std::string& output_root) {
  // The download runs under a context derived from the caller's, with its own limit on top, so a
  // cancelled caller or an elapsed limit can each end it.
  auto [bounded, release] = base::Context::WithTimeout(ctx, kRecoveryDownloadLimit);
  Answer<cv1::RecoveryDownloadResult> answer =
      client_->RecoveryDownload(bounded, {.OperationID = operation_id, .OutputRoot = output_root});
  // Releasing straight after the call, ahead of the checks, means that none of the returns below
  // can skip it. From here on, only answer is used, not bounded.
  release();
  if (!answer) return base::Fail(answer.error());
  // The operation id must come back unchanged; otherwise the paths could belong to another removal
  // and would be handed over as this one's.
  if (!*answer || (*answer)->OperationID != operation_id) {
    return base::Fail(sharingFailure("daemon returned an invalid recovery download result"));
  }
  return (*answer)->Paths.value_or(std::vector<std::string>{});
}

// Branding.

base::Result<realmbranding::Branding> RealmBrandingAdapter::accept(const Answer<cv1::RealmPublicBrandingResult>& answer,
                                                                   const std::string& server_id) const {
  // Both reading and setting the branding end here, so their checks, normalising and notice to the
  // listener can't drift apart.
  if (!answer) return base::Fail(answer.error());
  if (!*answer) return base::Fail(sharingFailure("daemon returned empty realm branding"));
  // Normalising comes before the callback and the return, so both see the same cleaned-up value,
  // and branding that can't be normalised reaches neither.
  base::Result<realmbranding::Branding> normalised = realmbranding::Normalize((*answer)->Branding);
  if (!normalised) return base::Fail(normalised.error());
  // The callback is optional and runs synchronously, before the caller gets the result. It fires
  // after each accepted answer, reads included, so it means "this is the current branding" and not
  // that something has changed.
  if (changed_) changed_(server_id, *normalised);
  return normalised;
}

// A plain read also notifies the changed_ callback through accept. A callback that calls back into
// this method would therefore recurse.
base::Result<realmbranding::Branding> RealmBrandingAdapter::PublicBranding(const base::Context& ctx,
                                                                           const std::string& server_id) {
  return accept(client_->RealmPublicBranding(ctx, {.ServerID = server_id}), server_id);
}

// The returned branding is the daemon's answer after normalising, not the argument, and the two
// are not compared. Callers should go on with the returned value.
base::Result<realmbranding::Branding> RealmBrandingAdapter::SetPublicBranding(const base::Context& ctx,
                                                                              const std::string& server_id,
                                                                              const realmbranding::Branding& branding) {
  return accept(client_->RealmSetPublicBranding(ctx, {.ServerID = server_id, .Branding = branding}), server_id);
}

// Grants.

base::Result<std::vector<actions::RealmGrantRecipient>> RealmGrantAdapter::ListRecipients(const base::Context& ctx,
                                                                                          const std::string& server_id,
                                                                                          const std::string& repo_id) {
  // The recipients are asked for per repo, so the access and state in each entry belong to this
  // repo_id and not to the realm as a whole.
  Answer<cv1::RealmGrantRecipientsResult> answer =
      client_->RealmGrantRecipients(ctx, {.ServerID = server_id, .RepoID = repo_id});
  if (!answer) return base::Fail(answer.error());
  if (!*answer) return base::Fail(sharingFailure("daemon returned an empty realm directory"));
  std::vector<actions::RealmGrantRecipient> out;
  // An absent list means no recipients and is no error; only a missing result as a whole is.
  for (const cv1::RealmGrantRecipient& r : listOf((*answer)->Recipients)) {
    out.push_back({.realm_id = r.RealmID, .alias = r.Alias, .access = r.Access, .state = r.State});
  }
  return out;
}

// Success means that the daemon echoed exactly the visibility asked for. The string is sent as it
// stands, with no check here of which values are allowed.
base::Status RealmGrantAdapter::SetVisibility(const base::Context& ctx, const std::string& server_id,
                                              const std::string& visibility) {
  Answer<cv1::RealmSetVisibilityResult> answer =
      client_->RealmSetVisibility(ctx, {.ServerID = server_id, .Visibility = visibility});
  if (!answer) return base::Fail(answer.error());
  // An answer with some other visibility counts as a failure, even though the call itself went
  // through. After this error the realm's real setting is unknown to the caller.
  if (!*answer || (*answer)->Visibility != visibility) {
    return base::Fail(sharingFailure("daemon returned an invalid realm visibility result"));
  }
  return base::Ok();
}

// The grant is accepted only if repo, recipient and access all come back as sent and the state is
// "active".
base::Status RealmGrantAdapter::Grant(const base::Context& ctx, const std::string& server_id,
                                      const std::string& repo_id, const std::string& recipient_realm_id,
                                      const std::string& access) {
  Answer<cv1::RealmGrantResult> answer = client_->RepoGrantAccess(
      ctx, {.ServerID = server_id, .RepoID = repo_id, .RecipientRealmID = recipient_realm_id, .Access = access});
  if (!answer) return base::Fail(answer.error());
  // The null test guards the comparisons after it through short-circuit evaluation. If "write" was
  // asked for and "read" came back, the grant counts as failed although some access may now exist.
  if (!*answer || (*answer)->RepoID != repo_id || (*answer)->RecipientRealmID != recipient_realm_id ||
      (*answer)->Access != access || (*answer)->State != "active") {
    return base::Fail(sharingFailure("daemon returned an invalid realm grant result"));
  }
  return base::Ok();
}

// Mirrors Grant without an access level: none is sent, so none is compared, and the expected state
// is "revoked".
base::Status RealmGrantAdapter::Revoke(const base::Context& ctx, const std::string& server_id,
                                       const std::string& repo_id, const std::string& recipient_realm_id) {
  Answer<cv1::RealmGrantResult> answer = client_->RepoRevokeAccess(
      ctx, {.ServerID = server_id, .RepoID = repo_id, .RecipientRealmID = recipient_realm_id});
  if (!answer) return base::Fail(answer.error());
  if (!*answer || (*answer)->RepoID != repo_id || (*answer)->RecipientRealmID != recipient_realm_id ||
      (*answer)->State != "revoked") {
    return base::Fail(sharingFailure("daemon returned an invalid realm grant revoke result"));
  }
  return base::Ok();
}

// The bool returned is the policy the daemon reports, not an echo of lock_required. Unlike Grant
// and SetVisibility, a differing value is no error here, so the caller has to compare it.
base::Result<bool> RealmGrantAdapter::SetEditingPolicy(const base::Context& ctx, const std::string& server_id,
                                                       const std::string& repo_id, bool lock_required) {
  Answer<cv1::RepoSetEditingPolicyResult> answer = client_->RepoSetEditingPolicy(
      ctx, {.ServerID = server_id, .RepoID = repo_id, .Policy = lock_required ? "lock_required" : ""});
  if (!answer) return base::Fail(answer.error());
  if (!*answer || (*answer)->RepoID != repo_id) {
    return base::Fail(sharingFailure("daemon returned an invalid editing policy result"));
  }
  // Any policy other than "lock_required" reads as false. Asking for true and getting a different
  // policy back thus gives a successful false.
  return (*answer)->Policy == "lock_required";
}

// Public shares beside their creation.

base::Result<actions::PublicShareList> PublicShareChannelAdapter::ListPublicSharesWithInvitations(
    const base::Context& ctx, const std::string& server_id, const std::string& repo_id) {
  // The fuller of the two listings: it keeps can_manage_invitations next to the shares, and
  // ListPublicShares is built on top of it.
  Answer<cv1::PublicShareListResult> answer = client_->PublicShareList(ctx, {.ServerID = server_id, .RepoID = repo_id});
  if (!answer) return base::Fail(answer.error());
  if (!*answer) return base::Fail(sharingFailure("daemon returned an empty public share list"));
  return shareListOf(**answer);
}

// Runs the same call as ListPublicSharesWithInvitations and drops the invitation flag, so it has
// the same errors and costs the same round trip. A caller that needs both should use the other
// method once.
base::Result<std::vector<actions::PublicShareSummary>> PublicShareChannelAdapter::ListPublicShares(
    const base::Context& ctx, const std::string& server_id, const std::string& repo_id) {
  base::Result<actions::PublicShareList> list = ListPublicSharesWithInvitations(ctx, server_id, repo_id);
  if (!list) return base::Fail(list.error());
  // The list is local and not read again, so its shares can be moved out rather than copied with
  // all their objects and texts.
  return std::move(list->shares);
}

// Converts the declaration, sends it, and then requires the same channel back in state "active".
base::Status PublicShareChannelAdapter::UpdatePublicShare(const base::Context& ctx, const std::string& server_id,
                                                          const std::string& channel_id,
                                                          const actions::PublicShareDeclaration& declaration) {
  // Conversion can fail, and it does so before any call is made, so a declaration that can't be
  // converted leaves the share as it was.
  base::Result<cv1::PublicShareDeclaration> converted = PublicShareDeclarationToContract(declaration);
  if (!converted) return base::Fail(converted.error());
  cv1::PublicShareUpdatePayload payload;
  payload.ServerID = server_id;
  payload.ChannelID = channel_id;
  // The wish to keep the password belongs to the update and not to the share, so it is set on the
  // payload itself and has to be copied separately from the converted declaration.
  payload.KeepPassword = declaration.keep_password;
  payload.PublicShareDeclaration = std::move(*converted);
  return channelAnswer(client_->PublicShareUpdate(ctx, payload), channel_id, "active",
                       "daemon returned an invalid public share update result");
}

// Needs both repo and channel: the repo addresses the call, while the channel is what the answer
// is checked against.
base::Status PublicShareChannelAdapter::RevokePublicShare(const base::Context& ctx, const std::string& server_id,
                                                          const std::string& repo_id, const std::string& channel_id) {
  return channelAnswer(
      client_->PublicShareRevoke(ctx, {.ServerID = server_id, .RepoID = repo_id, .ChannelID = channel_id}), channel_id,
      "revoked", "daemon returned an invalid public share revoke result");
}

// Differs from revoking in the command and in the expected state. An answer that still says
// "revoked" is a failure here.
base::Status PublicShareChannelAdapter::DeletePublicShare(const base::Context& ctx, const std::string& server_id,
                                                          const std::string& repo_id, const std::string& channel_id) {
  return channelAnswer(
      client_->PublicShareDelete(ctx, {.ServerID = server_id, .RepoID = repo_id, .ChannelID = channel_id}), channel_id,
      "deleted", "daemon returned an invalid public share delete result");
}

// Upload channels.

base::Result<actions::UploadChannelList> UploadChannelAdapter::ListUploadChannels(const base::Context& ctx,
                                                                                  const std::string& server_id,
                                                                                  const std::string& repo_id) {
  Answer<cv1::UploadChannelListResult> answer =
      client_->UploadChannelList(ctx, {.ServerID = server_id, .RepoID = repo_id});
  if (!answer) return base::Fail(answer.error());
  if (!*answer) return base::Fail(sharingFailure("daemon returned an empty upload channel list"));
  // The flag is read from the answer as a whole, so it is right even when no channel follows.
  actions::UploadChannelList out{.can_manage_invitations = (*answer)->CanManageInvitations, .channels = {}};
  for (const cv1::UploadChannelSummary& c : listOf((*answer)->Channels)) {
    // Absent recipients are turned into an empty vector through listOf for each channel, so users
    // of the record need no test of their own.
    out.channels.push_back({.invitation_message = c.InvitationMessage,
                            .channel_id = c.ChannelID,
                            .alias = c.Alias,
                            .slug = c.Slug,
                            .state = c.State,
                            .upload_repo_id = c.UploadRepoID,
                            .updated_at = c.UpdatedAt,
                            .recipients = listOf(c.Recipients),
                            .require_otp = c.RequireOTP});
  }
  return out;
}

// Returns only success or failure. To learn the id of the new channel, a caller has to list the
// channels afterwards.
base::Status UploadChannelAdapter::CreateUploadChannel(const base::Context& ctx, const std::string& server_id,
                                                       const actions::UploadChannelDeclaration& declaration) {
  cv1::UploadChannelCreatePayload payload;
  payload.ServerID = server_id;
  payload.UploadChannelDeclaration = channelDeclarationOf(declaration);
  return newChannelAnswer(client_->UploadChannelCreate(ctx, payload),
                          "daemon returned an invalid upload channel result");
}

// Checks two things in turn: that the channel was updated, and then, only when invitations were to
// be sent again, that as many deliveries were reported as there are recipients.
base::Status UploadChannelAdapter::UpdateUploadChannel(const base::Context& ctx, const std::string& server_id,
                                                       const std::string& channel_id,
                                                       const actions::UploadChannelDeclaration& declaration) {
  cv1::UploadChannelUpdatePayload payload;
  payload.ServerID = server_id;
  payload.ChannelID = channel_id;
  payload.UploadChannelDeclaration = channelDeclarationOf(declaration);
  // Kept in a variable, unlike in the other channel methods, because the delivery count is read
  // from it after channelAnswer has passed it.
  Answer<cv1::UploadChannelResult> answer = client_->UploadChannelUpdate(ctx, payload);
  // Past this check answer is known to hold a result, which is what makes the later read of
  // RecipientDeliveries valid. The two checks must not be swapped.
  if (base::Status st =
          channelAnswer(answer, channel_id, "active", "daemon returned an invalid upload channel update result");
      !st) {
    return st;
  }
  // Invitations sent again must each have been queued, or some recipients
  // would wait for a mail that never comes.
  if (declaration.resend_invitations &&
      std::cmp_not_equal((*answer)->RecipientDeliveries, declaration.recipients.size())) {
    // With three recipients and two deliveries reported, 2 differs from 3 and the method fails,
    // although the channel itself has already been updated. std::cmp_not_equal compares by value
    // across signed and unsigned types, so a negative count can't wrap round and match.
    return base::Fail(sharingFailure("daemon did not confirm queuing invitations"));
  }
  return base::Ok();
}

// Success needs the same channel back in state "revoked"; the repo id is sent but not compared.
base::Status UploadChannelAdapter::RevokeUploadChannel(const base::Context& ctx, const std::string& server_id,
                                                       const std::string& repo_id, const std::string& channel_id) {
  return channelAnswer(
      client_->UploadChannelRevoke(ctx, {.ServerID = server_id, .RepoID = repo_id, .ChannelID = channel_id}),
      channel_id, "revoked", "daemon returned an invalid upload channel revoke result");
}

// Success needs the state "deleted" for the same channel, so an answer for a channel that is
// merely revoked is turned down.
base::Status UploadChannelAdapter::DeleteUploadChannel(const base::Context& ctx, const std::string& server_id,
                                                       const std::string& repo_id, const std::string& channel_id) {
  return channelAnswer(
      client_->UploadChannelDelete(ctx, {.ServerID = server_id, .RepoID = repo_id, .ChannelID = channel_id}),
      channel_id, "deleted", "daemon returned an invalid upload channel delete result");
}

// Quarantine.

base::Result<actions::QuarantineList> QuarantineAdapter::ListQuarantine(const base::Context& ctx,
                                                                        const std::string& server_id) {
  Answer<cv1::QuarantineListResult> answer = client_->QuarantineList(ctx, {.ServerID = server_id});
  if (!answer) return base::Fail(answer.error());
  if (!*answer) return base::Fail(sharingFailure("daemon returned an empty quarantine list"));
  // The daemon's message is kept beside the items, so it reaches the caller even when the list is
  // empty or absent.
  actions::QuarantineList out{.items = {}, .message = (*answer)->Message};
  for (const cv1::QuarantineItem& i : listOf((*answer)->Items)) {
    out.items.push_back({.upload_id = i.UploadID,
                         .original_name = i.OriginalName,
                         .av_verdict = i.AvVerdict,
                         .received_at = i.ReceivedAt,
                         .size = i.Size,
                         .remaining_hours = i.RemainingHours});
  }
  return out;
}

// Only the upload id is checked in the answer. The method returns no new list, so a caller showing
// the items has to drop the entry or list again.
base::Status QuarantineAdapter::HideQuarantine(const base::Context& ctx, const std::string& server_id,
                                               const std::string& upload_id) {
  Answer<cv1::QuarantineHideResult> answer =
      client_->QuarantineHide(ctx, {.ServerID = server_id, .UploadID = upload_id});
  if (!answer) return base::Fail(answer.error());
  if (!*answer || (*answer)->UploadID != upload_id) {
    return base::Fail(sharingFailure("daemon returned an invalid quarantine hide result"));
  }
  return base::Ok();
}

// Fetches the bytes of one quarantined upload into memory, in a single answer, and writes nothing
// to disk here.
base::Result<actions::QuarantineFetch> QuarantineAdapter::FetchQuarantine(const base::Context& ctx,
                                                                          const std::string& server_id,
                                                                          const std::string& upload_id) {
  Answer<cv1::QuarantineFetchResult> answer =
      client_->QuarantineFetch(ctx, {.ServerID = server_id, .UploadID = upload_id});
  if (!answer) return base::Fail(answer.error());
  // The echoed id ties the bytes to the upload asked for, so the content of one item can't be
  // shown under the name of another.
  if (!*answer || (*answer)->UploadID != upload_id) {
    return base::Fail(sharingFailure("daemon returned an invalid quarantine fetch result"));
  }
  // An absent payload becomes an empty string and still counts as success, so the caller can't
  // tell it from a file of zero bytes.
  return actions::QuarantineFetch{.upload_id = (*answer)->UploadID,
                                  .original_name = (*answer)->OriginalName,
                                  .payload = (*answer)->Payload ? (*answer)->Payload->bytes : std::string(),
                                  .remaining_hours = (*answer)->RemainingHours};
}

// The upload shelf.

base::Result<actions::ShelfList> ShelfAdapter::ListShelf(const base::Context& ctx, const std::string& server_id,
                                                         const std::string& channel_id) {
  Answer<cv1::ShelfListResult> answer = client_->ShelfList(ctx, {.ServerID = server_id, .ChannelID = channel_id});
  if (!answer) return base::Fail(answer.error());
  // A missing answer and one for another channel share this text. The check keeps uploads of one
  // channel from being listed under another.
  if (!*answer || (*answer)->ChannelID != channel_id) {
    return base::Fail(sharingFailure("daemon returned a shelf listing for a different channel"));
  }
  // The channel id taken from the answer equals the argument, as just checked.
  actions::ShelfList out{.channel_id = (*answer)->ChannelID, .items = {}};
  for (const cv1::ShelfItem& i : listOf((*answer)->Items)) {
    out.items.push_back({.upload_id = i.UploadID,
                         .repo_path = i.RepoPath,
                         .original_name = i.OriginalName,
                         .size = i.Size,
                         .revision = i.Revision,
                         .accepted_at = i.AcceptedAt});
  }
  return out;
}

// Common path of ShelfFetch and ShelfImport, which differ only in inspect, destination and the
// text used when the client lacks the call.
base::Result<actions::ShelfDownload> ShelfAdapter::fetch(const base::Context& ctx, const actions::ShelfFile& file,
                                                         bool inspect, const std::string& destination,
                                                         std::string_view unavailable) const {
  // Fetching is an optional ability of the client, found at run time. The cast gives null when the
  // client doesn't implement ShelfFetchClient, and also when client_ itself is null, so the next
  // line covers both.
  const auto* fetcher = dynamic_cast<const ShelfFetchClient*>(client_);
  if (fetcher == nullptr) return base::Fail(sharingFailure(unavailable));
  // Everything but destination and inspect comes from the file record. UploadID and ChannelID say
  // which upload is meant, and LocalPath goes along unchanged, with no check here.
  cv1::ShelfFetchPayload payload;
  payload.DestinationFolder = destination;
  payload.InspectOnly = inspect;
  payload.ServerID = file.server_id;
  payload.RepoID = file.repo_id;
  payload.ChannelID = file.channel_id;
  payload.UploadID = file.upload_id;
  payload.LocalPath = file.local_path;
  // The limit covers only this one call, on top of whatever deadline the caller's context already
  // has.
  auto [bounded, release] = base::Context::WithTimeout(ctx, kShelfFetchLimit);
  Answer<cv1::RepoLifecycleResult> answer = fetcher->ShelfFetch(bounded, payload);
  // Released before the answer is converted, so both outcomes of downloadAnswer pass through it.
  release();
  return downloadAnswer(answer);
}

// With inspect set, the request is marked InspectOnly. Either way the record that comes back has
// the same form, so the caller has to remember which of the two it asked for.
base::Result<actions::ShelfDownload> ShelfAdapter::ShelfFetch(const base::Context& ctx, const actions::ShelfFile& file,
                                                              bool inspect) {
  return fetch(ctx, file, inspect, "", "shelf download IPC is unavailable");
}

// Always sends InspectOnly as false, so an import is never a mere look at the file. The
// destination is passed on as given.
base::Result<actions::ShelfDownload> ShelfAdapter::ShelfImport(const base::Context& ctx, const actions::ShelfFile& file,
                                                               const std::string& destination) {
  return fetch(ctx, file, false, destination, "shelf import IPC is unavailable");
}

// Follows a fetch by the operation_id from its record. It makes one query per call and does no
// waiting, so repeating it is up to the caller, and it adds no time limit to ctx.
base::Result<actions::ShelfDownload> ShelfAdapter::ShelfFetchStatus(const base::Context& ctx,
                                                                    const std::string& operation_id) {
  // Tested separately from ShelfFetchClient: a client may offer one interface without the other,
  // so a fetch that worked doesn't prove that status can be asked for.
  const auto* status = dynamic_cast<const LifecycleStatusClient*>(client_);
  if (status == nullptr) return base::Fail(sharingFailure("shelf download status is unavailable"));
  return downloadAnswer(status->RepoLifecycleStatus(ctx, {.OperationID = operation_id}));
}

// Consent.

base::Result<platform::ConsentResult> ConsentPromptAdapter::ConfirmConsent(const base::Context& ctx,
                                                                           const platform::ConsentRequest& request) {
  // Without a prompter nobody can be asked, and that counts as cancelled rather than as consent or
  // an error.
  if (!prompter_) return platform::ConsentResult{.cancelled = true};
  // Both prompts derive their own key from this one: "retention" gives "retention.required" and
  // then "retention.optional". The empty test keeps an empty key empty, where a bare suffix would
  // look like a real entry.
  const std::string& key = request.presentation_key;
  // The catalogue's entries under each key stand in for these texts.
  base::Result<bool> required = prompter_->Confirm(ctx, {.presentation_key = key.empty() ? "" : key + ".required",
                                                         .presentation_args = {},
                                                         .title = request.title,
                                                         .text = request.text + "\n\n" + request.required_text,
                                                         .confirm_text = "Rozumiem retencję",
                                                         .cancel_text = "Anuluj"});
  // A prompt that couldn't be shown or finished is an error, kept apart from a user who says no.
  if (!required) return base::Fail(required.error());
  // Refusing the required part ends the whole consent, and the optional question is never put.
  if (!*required) return platform::ConsentResult{.cancelled = true};
  // Asked only after the required part was accepted, as a prompt of its own, so that agreeing to
  // one is never taken as agreeing to the other.
  base::Result<bool> optional = prompter_->Confirm(ctx, {.presentation_key = key.empty() ? "" : key + ".optional",
                                                         .presentation_args = {},
                                                         .title = "Dodatkowe żądanie usunięcia",
                                                         .text = request.optional_text,
                                                         .confirm_text = "Składam żądanie",
                                                         .cancel_text = "Bez dodatkowego żądania"});
  // An error here discards the yes already given to the first prompt: the caller gets no partial
  // consent and has to ask again from the start.
  if (!optional) return base::Fail(optional.error());
  // Saying no to the second prompt is a valid answer and not a cancel. Yes then no gives cancelled
  // false, required true and optional false.
  return platform::ConsentResult{.cancelled = false, .required = true, .optional = *optional};
}

}  // namespace tavrel::adapters
