// The wiring of the contract server: the service slots, the version, the
// uptime, the memory-safety status and the capability list.
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "pkg/contract/v1/capabilities.hpp"
#include "pkg/ipcserver/server.hpp"

namespace tavrel::ipcserver {

namespace cv1 = contract::v1;

// A setter and a getter per slot: the setter stores under the write lock,
// the getter copies out under the read lock.
#define TAVREL_SLOT(Type, Setter, Getter, field) \
  void Server::Setter(Type v) {                  \
    std::unique_lock lk(mu_);                    \
    field = std::move(v);                        \
  }                                              \
  Type Server::Getter() const {                  \
    std::shared_lock lk(mu_);                    \
    return field;                                \
  }

// Each line defines one setter and getter pair. Since the getter returns a copy, a caller that got
// a shared_ptr keeps that service alive even if the slot is replaced meanwhile, and calls it
// without holding mu_. A null pointer or an empty callable means that nothing is wired, which is
// what capabilities tests for.
TAVREL_SLOT(std::shared_ptr<ServerNoticeSource>, SetServerNoticeSource, serverNoticeSource, server_notices_)
TAVREL_SLOT(std::shared_ptr<GUIBlobService>, SetGUIBlobService, guiBlobService, gui_blobs_)
TAVREL_SLOT(std::shared_ptr<ActivationService>, SetActivationService, activationService, activation_)
TAVREL_SLOT(std::shared_ptr<RealmAliasService>, SetRealmAliasService, realmAliasService, realm_alias_)
TAVREL_SLOT(std::shared_ptr<RealmGrantService>, SetRealmGrantService, realmGrantService, realm_grants_)
TAVREL_SLOT(std::shared_ptr<RealmPublicBrandingService>, SetRealmPublicBrandingService, realmPublicBrandingService,
            realm_branding_)
TAVREL_SLOT(std::shared_ptr<EditingPolicyService>, SetEditingPolicyService, editingPolicyService, editing_policy_)
TAVREL_SLOT(std::shared_ptr<PublicShareService>, SetPublicShareService, publicShareService, public_shares_)
TAVREL_SLOT(std::shared_ptr<PublicShareSource>, SetPublicShareSource, publicShareSource, public_share_aggregate_)
TAVREL_SLOT(std::shared_ptr<UploadChannelService>, SetUploadChannelService, uploadChannelService, upload_channels_)
TAVREL_SLOT(std::shared_ptr<OwnerLabelResolver>, SetOwnerLabelResolver, ownerLabelResolver, owner_labels_)
TAVREL_SLOT(std::shared_ptr<LockReleaseService>, SetLockReleaseService, lockReleaseService, lock_releases_)
TAVREL_SLOT(std::shared_ptr<RepositoryLifecycleService>, SetRepositoryLifecycleService, lifecycleService, lifecycle_)
TAVREL_SLOT(std::shared_ptr<HistoryService>, SetHistoryService, historyService, history_reads_)
TAVREL_SLOT(std::shared_ptr<HeadService>, SetHeadService, headService, head_reads_)
TAVREL_SLOT(AnchorPrecheck, SetAnchorPrecheck, anchorPrecheck, anchor_check_)
TAVREL_SLOT(AnchorDownload, SetAnchorDownload, anchorDownload, anchor_download_)
TAVREL_SLOT(AnchorRelease, SetAnchorRelease, anchorRelease, anchor_release_)
TAVREL_SLOT(std::shared_ptr<AnchorBatchService>, SetAnchorBatch, anchorBatchService, anchor_batch_)
TAVREL_SLOT(std::shared_ptr<AnchorMoveService>, SetAnchorMove, anchorMoveService, anchor_move_)
TAVREL_SLOT(AnchorConsent, SetAnchorConsent, anchorConsent, anchor_consent_)
TAVREL_SLOT(std::shared_ptr<WCConversionService>, SetWCConversionService, wcConversionService, wc_conversion_)
TAVREL_SLOT(std::shared_ptr<VirtualFoldersService>, SetVirtualFoldersService, virtualFoldersService, virtual_folders_)
TAVREL_SLOT(std::shared_ptr<ExplorerShortcutService>, SetExplorerShortcutService, explorerShortcutService,
            explorer_shortcut_)
TAVREL_SLOT(bool, SetPartialAnchorMode, partialAnchorMode, partial_anchor_)
TAVREL_SLOT(std::shared_ptr<HistoryExportService>, SetHistoryExportService, historyExportService, history_exports_)
TAVREL_SLOT(std::shared_ptr<HistoryDensityService>, SetHistoryDensityService, historyDensityService, history_density_)
TAVREL_SLOT(std::shared_ptr<MobilePairingService>, SetMobilePairingService, mobilePairingService, mobile_pair_)
TAVREL_SLOT(std::shared_ptr<ServerDetachService>, SetServerDetachService, serverDetachService, server_detach_)
TAVREL_SLOT(std::shared_ptr<SessionTimeoutService>, SetSessionTimeoutService, sessionTimeoutService, session_timeout_)
TAVREL_SLOT(std::shared_ptr<RealmRemovalService>, SetRealmRemovalService, realmRemovalService, realm_removal_)
TAVREL_SLOT(std::shared_ptr<VozuvService>, SetVozuvService, vozuvService, whales_)
TAVREL_SLOT(std::shared_ptr<ActivitySource>, SetActivitySource, activitySource, activity_)
TAVREL_SLOT(std::shared_ptr<DetachmentSource>, SetDetachmentSource, detachmentSource, detachments_)
TAVREL_SLOT(std::shared_ptr<SystemLifecycleService>, SetSystemLifecycleService, systemLifecycleService, lifecycle_fn_)
TAVREL_SLOT(RepositoryCreatedHere, SetRepositoryCreatedHere, repositoryCreatedHere, created_here_)

#undef TAVREL_SLOT

void Server::SetUpdateService(std::shared_ptr<UpdateService> s) {
  // One object fills both slots, because an update service is also a status source. The copy must
  // come before the move: the other way round, update_info_ would receive the emptied pointer.
  std::unique_lock lk(mu_);
  update_info_ = s;
  updates_ = std::move(s);
}

void Server::SetUpdateStatusSource(std::shared_ptr<UpdateStatusSource> s) {
  // Wires a status source alone and drops any update service set earlier, so the last of the two
  // setters called wins. After SetUpdateService(a) and then SetUpdateStatusSource(b), status comes
  // from b, updateService returns null, and capabilities names update.status without update.plan
  // or update.apply.
  std::unique_lock lk(mu_);
  update_info_ = std::move(s);
  updates_.reset();
}

std::shared_ptr<UpdateService> Server::updateService() const {
  // Locks separately from updateStatusSource, so two calls in a row may see the wiring before and
  // after a setter.
  std::shared_lock lk(mu_);
  return updates_;
}

std::shared_ptr<UpdateStatusSource> Server::updateStatusSource() const {
  std::shared_lock lk(mu_);
  return update_info_;
}

void Server::SetVersion(std::string version) {
  std::unique_lock lk(mu_);
  daemon_version_ = std::move(version);
}

std::string Server::version() const {
  std::shared_lock lk(mu_);
  // The fallback is chosen on reading and never stored, so setting an empty version brings "dev"
  // back.
  return daemon_version_.empty() ? std::string("dev") : daemon_version_;
}

int64_t Server::uptime() const {
  // Whole seconds, with the fraction cut off: 59.9 seconds give 59. The clock and the start time
  // are read without mu_, so neither may be changed while other threads can call this.
  return std::chrono::duration_cast<std::chrono::seconds>(clock_->Now() - start_time_).count();
}

void Server::SetMemorySafety(std::string phase, uint64_t private_bytes, uint64_t physical_bytes,
                             std::string measured_at, std::string last_restart_at) {
  // The record is built before the lock is taken, which keeps the locked part to a single move.
  // Because the status is replaced as a whole, a reader can't see the phase of one measurement
  // beside the byte counts of another.
  cv1::MemorySafetyStatus next{.Phase = std::move(phase),
                               .PrivateBytes = private_bytes,
                               .PhysicalBytes = physical_bytes,
                               .MeasuredAt = std::move(measured_at),
                               .LastRestartAt = std::move(last_restart_at)};
  std::unique_lock lk(mu_);
  memory_safety_ = std::move(next);
}

std::optional<cv1::MemorySafetyStatus> Server::MemorySafety() const {
  // Returns a copy, so the caller can go on using it while a newer measurement is stored.
  std::shared_lock lk(mu_);
  return memory_safety_;
}

size_t Server::repoCount() const {
  // A snapshot: the count may be out of date as soon as the lock is released.
  std::shared_lock lk(mu_);
  return repos_.size();
}

// Built anew on each call from what is wired at that moment. Every getter takes and releases mu_
// by itself, so this method must not hold the lock around them: a std::shared_mutex may not be
// locked again by the thread that already owns it. A setter running at the same time may therefore
// show in the later checks only.
std::vector<std::string> Server::capabilities() const {
  std::vector<std::string> caps(cv1::AllCapabilities.begin(), cv1::AllCapabilities.end());
  // Appends without looking for duplicates, so a name that is also in AllCapabilities would be
  // listed twice.
  auto add = [&caps](std::initializer_list<const char*> names) { caps.insert(caps.end(), names.begin(), names.end()); };

  // Kept in a local because two checks ask the same object what else it can do. dynamic_cast turns
  // a null pointer into null, so an unwired lifecycle service needs no test of its own.
  const auto lifecycle = lifecycleService();
  if (dynamic_cast<ArchiveCreator*>(lifecycle.get())) add({"repo.create_archive"});
  if (guiBlobService()) add({"realm.gui_blob.v1"});
  if (realmGrantService())
    add({"realm.grant_recipients", "realm.set_visibility", "repo.grant_access", "repo.revoke_access"});
  if (realmPublicBrandingService()) add({"realm.public_branding_get", "realm.public_branding_set"});
  if (publicShareService()) {
    add({"repo.public_share_list", "repo.public_share_create", "repo.public_share_update", "repo.public_share_revoke",
         "repo.public_share_delete"});
  }
  if (uploadChannelService()) {
    // Needs both services: upload channels must be wired, and the lifecycle service must also
    // implement ShelfFetchService. With upload channels alone the other nine names are still
    // added.
    if (dynamic_cast<ShelfFetchService*>(lifecycle.get())) add({"repo.shelf_fetch"});
    add({"repo.upload_channel_list", "repo.upload_channel_create", "repo.upload_channel_update",
         "repo.upload_channel_revoke", "repo.upload_channel_delete", "repo.shelf_list", "repo.quarantine_list",
         "repo.quarantine_hide", "repo.quarantine_fetch"});
  }
  if (lockReleaseService())
    add({"lock.release-request", "lock.release-request-dismiss", "lock.release-request-accept"});
  if (editingPolicyService()) add({"repo.set_editing_policy"});
  if (sessionTimeoutService()) add({"server.set_session_timeout"});
  if (systemLifecycleService()) add({"system.restart", "system.shutdown"});
  // A status source alone gives only this name; an update service fills both slots and so adds the
  // next two as well.
  if (updateStatusSource()) add({"update.status"});
  if (updateService()) add({"update.plan", "update.apply"});
  if (activitySource()) add({"repo.activity"});
  // Asked outside the lock: HistoryEnabled is a call into the service.
  if (auto history = historyService(); history && history->HistoryEnabled()) {
    add({"repo.history"});
    // Export and density depend on history itself: if either is wired while HistoryEnabled returns
    // false, its name stays out.
    if (historyExportService()) add({"repo.history_export"});
    if (historyDensityService()) add({"repo.history_density"});
  }
  if (headService()) add({"repo.head_browse"});
  // This slot holds a callable rather than a service; a set one counts as wired. The same goes for
  // the release and consent checks below.
  if (anchorPrecheck()) add({"repo.explorer_anchor"});
  if (virtualFoldersService()) add({"server.virtual_folders"});
  if (explorerShortcutService()) add({"repo.explorer_shortcut"});
  if (anchorRelease()) add({"repo.anchor_release"});
  const auto batch = anchorBatchService();
  if (batch) add({"repo.anchor_batch"});
  // The release queue is an optional extra of the batch object, found by its type. A null batch
  // fails the cast, so this name can't appear without repo.anchor_batch.
  if (dynamic_cast<AnchorReleaseQueueService*>(batch.get())) add({"repo.anchor_release_queue"});
  if (anchorMoveService()) add({"repo.anchor_move"});
  if (anchorConsent()) add({"repo.anchor_consent"});
  if (wcConversionService()) add({"repo.wc_conversion"});
  // The slot is itself a bool, so the name follows the stored setting and not the presence of a
  // service.
  if (partialAnchorMode()) add({"repo.partial_anchor"});
  // Depends on the same slot that handleVozuv reads. While it is empty the names are left out, yet
  // a client that sends one of the commands anyway gets the handler's retry answer.
  if (vozuvService()) {
    add({"vozuv.list", "vozuv.get", "vozuv.put_begin", "vozuv.get_begin", "vozuv.get_confirm", "vozuv.retry",
         "vozuv.cancel"});
  }
  // The order is fixed by the code: the common names first, then the optional ones in the order of
  // the checks above.
  return caps;
}

}  // namespace tavrel::ipcserver
