// handlers.hpp: the handlers of the commands the contract server answers
// itself. Each takes the admitted request whole and returns its one answer;
// none fails in any other way.
#pragma once

#include "pkg/contract/v1/envelope.hpp"

namespace tavrel::ipcserver {
class Server;
}

namespace tavrel::ipcserver::detail {

using contract::v1::Request;
using contract::v1::Response;

enum class Lifecycle { kRestart, kShutdown };
enum class LockMode { kLock, kUnlock };
// The five commands of a channel family (public shares, upload channels).
enum class ChannelAction { kList, kCreate, kUpdate, kRevoke, kDelete };
enum class QuarantineAction { kList, kHide, kFetch };

// System and update commands (system_handlers.cpp).
Response handleHello(Server& s, const Request& req);
Response handleSystemStatus(Server& s, const Request& req);
Response handleSystemLifecycle(Server& s, const Request& req, Lifecycle mode);
Response handleUpdateStatus(Server& s, const Request& req);
Response handleUpdatePlan(Server& s, const Request& req);
Response handleUpdateApply(Server& s, const Request& req);

// Repository status, activity and errors (repo_handlers.cpp).
Response handleRepoList(Server& s, const Request& req);
Response handleRepoStatus(Server& s, const Request& req);
Response handleRepoActivity(Server& s, const Request& req);
Response handleErrorList(Server& s, const Request& req);

// Lock and publish (lock_handlers.cpp).
Response handleRepoLockUnlock(Server& s, const Request& req, LockMode mode);
Response handleRepoPublish(Server& s, const Request& req);

// Notices, announcement drafts and pauses (pause_handlers.cpp).
Response handleNoticeList(Server& s, const Request& req);
Response handleNoticeAck(Server& s, const Request& req);
Response handleShoutDraft(Server& s, const Request& req);
Response handleSyncPause(Server& s, const Request& req);
// repo.pause and repo.resume, told apart by the command.
Response handleRepoPause(Server& s, const Request& req);

// Intents and commit recovery (intent_handlers.cpp); each serves the plan
// and apply command of its pair, told apart by the command.
Response handleRepoIntent(Server& s, const Request& req);
Response handleRepoCommitRecovery(Server& s, const Request& req);

// Enrolment with a user's server (activation_handlers.cpp).
Response handleActivationBegin(Server& s, const Request& req);
Response handleActivationFinish(Server& s, const Request& req);
Response handleActivationPending(Server& s, const Request& req);
Response handleActivationResume(Server& s, const Request& req);

// Commands on a whole activated server (server_handlers.cpp).
Response handleServerDetach(Server& s, const Request& req);
Response handleServerForceDrop(Server& s, const Request& req);
Response handleServerSetSessionTimeout(Server& s, const Request& req);

// Removal of the realm from a server (realm_removal_handlers.cpp).
Response handleRealmRemoveBegin(Server& s, const Request& req);
Response handleRealmRemoveConfirm(Server& s, const Request& req);
Response handleRecoveryDownload(Server& s, const Request& req);

// Repository lifecycle (lifecycle_handlers.cpp).
Response handleRepoCreateRequest(Server& s, const Request& req);
Response handleRepoAttachIntent(Server& s, const Request& req);
Response handleRepoAttachApprove(Server& s, const Request& req);
Response handleRepoLocate(Server& s, const Request& req);
Response handleRepoRelocate(Server& s, const Request& req);
Response handleRepoLoadDump(Server& s, const Request& req);
Response handleRepoLifecycleStatus(Server& s, const Request& req);
Response handleRepoLifecycleRepair(Server& s, const Request& req);
Response handleRepoRenameUnportable(Server& s, const Request& req);
Response handleRepoRecoveryDismiss(Server& s, const Request& req);

// Detach and delete (delete_handlers.cpp); deletion is true for repo.delete.
Response handleRepoDetach(Server& s, const Request& req, bool deletion);

// Mobile pairing (mobile_pairing_handlers.cpp).
Response handleMobilePairingBegin(Server& s, const Request& req);

// Realms, editing policy and access grants (realm_handlers.cpp); writing
// sets the branding, granting grants rather than revokes.
Response handleRealmAliasClaim(Server& s, const Request& req);
Response handleRealmGrantRecipients(Server& s, const Request& req);
Response handleRealmSetVisibility(Server& s, const Request& req);
Response handleRealmPublicBranding(Server& s, const Request& req, bool writing);
Response handleRepoSetEditingPolicy(Server& s, const Request& req);
Response handleRepoGrantAccess(Server& s, const Request& req, bool granting);

// The realm's desktop interface state (gui_blob.cpp): reading, or writing
// the payload's write.
Response handleGUIBlob(Server& s, const Request& req, bool writing);

// Public shares (share_handlers.cpp).
Response handlePublicShare(Server& s, const Request& req, ChannelAction action);
Response handlePublicShareListAll(Server& s, const Request& req);

// Upload channels, shelves and quarantine (upload_handlers.cpp).
Response handleUploadChannel(Server& s, const Request& req, ChannelAction action);
Response handleShelfList(Server& s, const Request& req);
Response handleQuarantine(Server& s, const Request& req, QuarantineAction action);
// One shelf item downloaded or imported, or the shelf inspected.
Response handleShelfFetch(Server& s, const Request& req);

// Reservations and lock-release requests (reservation_handlers.cpp);
// accepting accepts rather than dismisses.
Response handleRepoReservationList(Server& s, const Request& req);
Response handleRepoReservationRelease(Server& s, const Request& req);
Response handleLockReleaseRequest(Server& s, const Request& req);
Response handleLockReleaseDecision(Server& s, const Request& req, bool accepting);

// Browsing a repository's past through history snapshots (history.cpp).
Response handleHistoryResolve(Server& s, const Request& req);
Response handleHistoryCommits(Server& s, const Request& req);
Response handleHistoryChanges(Server& s, const Request& req);
Response handleHistoryList(Server& s, const Request& req);
// The spread of a snapshot's repository over time (history_density.cpp).
Response handleHistoryDensity(Server& s, const Request& req);

// The Explorer shortcut of an attached virtual folder and the per-server
// virtual-folder preference (explorer_settings_handlers.cpp).
Response handleExplorerShortcut(Server& s, const Request& req);
Response handleVirtualFolders(Server& s, const Request& req);

// The domain message catalogue (messages_handler.cpp).
Response handleMessagesCatalog(Server& s, const Request& req);

// The seven large-file commands, told apart by the command
// (vozuv_handlers.cpp).
Response handleVozuv(Server& s, const Request& req);

}  // namespace tavrel::ipcserver::detail
