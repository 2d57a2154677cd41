// The dispatcher: the closed set of contract commands, each to one handler.
//
// The commands of this package go to the handlers of handlers.hpp, head.hpp
// and history_export.hpp. The commands of the Explorer folder moves and the
// working-copy conversion have no handler
// here yet: each answers the body its family gives when its service is not
// wired (kNotBuilt below), so a client sees the same refusal it will see
// from a daemon without that service. A family that gets its handlers
// replaces its rows there.
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "pkg/errcat/errcat.hpp"
#include "pkg/ipcserver/handlers.hpp"
#include "pkg/ipcserver/head.hpp"
#include "pkg/ipcserver/history_export.hpp"
#include "pkg/ipcserver/server.hpp"

namespace tavrel::ipcserver {

namespace cv1 = contract::v1;

namespace {

using detail::Request;
using detail::Response;
using Route = std::function<Response(Server&, const Request&)>;

// Severity and hint are not given here but come with the catalogue entry: REPO-0001, for example,
// reaches the client as ERROR with the hint RETRY.
cv1::ErrorBody Catalogued(const char* code, const char* key) { return cv1::BodyOf(errcat::Of(code, key)); }

// The refusal of a family whose handlers are not built, by the service (or
// live-state hook) the family needs first.
enum class Needs {
  kLifecycle,
  kWCConversion,
  kAnchorMove,
  kHistory,
};

// The switch has no default, so a compiler that checks enum switches can point out a new value
// that lacks a body.
cv1::ErrorBody UnavailableBody(Needs n) {
  switch (n) {
    case Needs::kLifecycle: return Catalogued("REPO-0001", "repo.lifecycle_unavailable");
    case Needs::kWCConversion: return Catalogued("HEAD-2009", "head.anchor_unavailable");
    case Needs::kAnchorMove: return Catalogued("HEAD-2020", "head.folder_unavailable");
    case Needs::kHistory: return Catalogued("HISTORY-0001", "history.unavailable");
  }
  // Needed because an enum can hold a value outside its names; the named ones have all returned
  // above.
  return Catalogued("PROTO-0003", "proto.unknown_command");
}

// The view does not own its text, so a row must name a string that outlives the table, as the
// literals below do.
struct NotBuilt {
  std::string_view command;
  Needs needs;
};

// The routed commands whose handlers are not built yet. One row per command.
constexpr NotBuilt kNotBuilt[] = {
    // Repository lifecycle.
    {"repo.wc_conversion", Needs::kWCConversion},
    // Explorer anchors.
    {"repo.anchor_move_plan", Needs::kAnchorMove},
    {"repo.anchor_move", Needs::kAnchorMove},
    {"repo.anchor_move_recover", Needs::kAnchorMove},
    // History.
};

using Table = std::unordered_map<std::string, Route>;

// Handlers that take just the server and the request are stored as they are; those with a further
// argument are wrapped in a lambda that fixes it. The table relies on each name being added once:
// emplace keeps the first entry and silently ignores a later one with the same name.
Table BuildTable() {
  using namespace detail;
  Table t;
  t.emplace("system.hello", handleHello);
  t.emplace("system.status", handleSystemStatus);
  // Restart and shutdown share one handler, and the constant bound here is what tells them apart.
  t.emplace("system.restart",
            [](Server& s, const Request& r) { return handleSystemLifecycle(s, r, Lifecycle::kRestart); });
  t.emplace("system.shutdown",
            [](Server& s, const Request& r) { return handleSystemLifecycle(s, r, Lifecycle::kShutdown); });
  t.emplace("update.status", handleUpdateStatus);
  t.emplace("update.plan", handleUpdatePlan);
  t.emplace("update.apply", handleUpdateApply);
  t.emplace("repo.list", handleRepoList);
  t.emplace("repo.status", handleRepoStatus);
  t.emplace("repo.activity", handleRepoActivity);
  t.emplace("error.list", handleErrorList);
  t.emplace("repo.lock", [](Server& s, const Request& r) { return handleRepoLockUnlock(s, r, LockMode::kLock); });
  t.emplace("repo.unlock", [](Server& s, const Request& r) { return handleRepoLockUnlock(s, r, LockMode::kUnlock); });
  t.emplace("repo.publish", handleRepoPublish);
  t.emplace("notice.list", handleNoticeList);
  t.emplace("notice.ack", handleNoticeAck);
  t.emplace("shout.draft", handleShoutDraft);
  t.emplace("sync.pause", handleSyncPause);
  // Pause and resume go to the same function without a flag, so whatever separates them has to be
  // read from the request. The plan and apply pairs below work the same way.
  t.emplace("repo.pause", handleRepoPause);
  t.emplace("repo.resume", handleRepoPause);
  t.emplace("repo.intent.plan", handleRepoIntent);
  t.emplace("repo.intent.apply", handleRepoIntent);
  t.emplace("repo.commit_recovery.plan", handleRepoCommitRecovery);
  t.emplace("repo.commit_recovery.apply", handleRepoCommitRecovery);
  t.emplace("repo.create_request", handleRepoCreateRequest);
  t.emplace("repo.attach_intent", handleRepoAttachIntent);
  t.emplace("repo.attach_approve", handleRepoAttachApprove);
  t.emplace("repo.locate", handleRepoLocate);
  t.emplace("repo.relocate", handleRepoRelocate);
  t.emplace("repo.load_dump", handleRepoLoadDump);
  t.emplace("repo.lifecycle_status", handleRepoLifecycleStatus);
  t.emplace("repo.lifecycle_repair", handleRepoLifecycleRepair);
  t.emplace("repo.rename_unportable", handleRepoRenameUnportable);
  t.emplace("repo.recovery_dismiss", handleRepoRecoveryDismiss);
  // The flag is the whole difference between these two commands. With true the server is asked to
  // delete the repository as well, so the two values must not be swapped.
  t.emplace("repo.detach", [](Server& s, const Request& r) { return handleRepoDetach(s, r, /*deletion=*/false); });
  t.emplace("repo.delete", [](Server& s, const Request& r) { return handleRepoDetach(s, r, /*deletion=*/true); });
  t.emplace("messages.catalog", handleMessagesCatalog);
  t.emplace("activation.begin", handleActivationBegin);
  t.emplace("activation.finish", handleActivationFinish);
  t.emplace("activation.pending", handleActivationPending);
  t.emplace("activation.resume", handleActivationResume);
  t.emplace("server.detach", handleServerDetach);
  t.emplace("server.force_drop", handleServerForceDrop);
  t.emplace("server.set_session_timeout", handleServerSetSessionTimeout);
  t.emplace("mobile_pairing.begin", handleMobilePairingBegin);
  t.emplace("realm.alias_claim", handleRealmAliasClaim);
  t.emplace("realm.remove_begin", handleRealmRemoveBegin);
  t.emplace("realm.remove_confirm", handleRealmRemoveConfirm);
  t.emplace("recovery.download", handleRecoveryDownload);
  t.emplace("realm.grant_recipients", handleRealmGrantRecipients);
  t.emplace("realm.set_visibility", handleRealmSetVisibility);
  // Reading and writing share a handler here and in the blob pair below; the flag must match the
  // _get or _set in the name.
  t.emplace("realm.public_branding_get",
            [](Server& s, const Request& r) { return handleRealmPublicBranding(s, r, /*writing=*/false); });
  t.emplace("realm.public_branding_set",
            [](Server& s, const Request& r) { return handleRealmPublicBranding(s, r, /*writing=*/true); });
  t.emplace("realm.gui_blob_get", [](Server& s, const Request& r) { return handleGUIBlob(s, r, /*writing=*/false); });
  t.emplace("realm.gui_blob_set", [](Server& s, const Request& r) { return handleGUIBlob(s, r, /*writing=*/true); });
  t.emplace("repo.set_editing_policy", handleRepoSetEditingPolicy);
  // Granting and revoking are one handler with opposite flags.
  t.emplace("repo.grant_access",
            [](Server& s, const Request& r) { return handleRepoGrantAccess(s, r, /*granting=*/true); });
  t.emplace("repo.revoke_access",
            [](Server& s, const Request& r) { return handleRepoGrantAccess(s, r, /*granting=*/false); });
  // Each pass adds two commands, one per family. The suffix "list" gives repo.public_share_list
  // and repo.upload_channel_list, so the five pairs make ten entries.
  for (const auto& [suffix, action] :
       {std::pair{"list", ChannelAction::kList}, std::pair{"create", ChannelAction::kCreate},
        std::pair{"update", ChannelAction::kUpdate}, std::pair{"revoke", ChannelAction::kRevoke},
        std::pair{"delete", ChannelAction::kDelete}}) {
    // The lambdas keep their own copy by value, because they run long after the loop's variables
    // are gone.
    const ChannelAction a = action;
    t.emplace(std::string("repo.public_share_") + suffix,
              [a](Server& s, const Request& r) { return handlePublicShare(s, r, a); });
    t.emplace(std::string("repo.upload_channel_") + suffix,
              [a](Server& s, const Request& r) { return handleUploadChannel(s, r, a); });
  }
  // Outside the loop because it has a handler of its own and no upload channel counterpart.
  t.emplace("repo.public_share_list_all", handlePublicShareListAll);
  t.emplace("repo.shelf_list", handleShelfList);
  t.emplace("repo.shelf_fetch", handleShelfFetch);
  t.emplace("repo.quarantine_list",
            [](Server& s, const Request& r) { return handleQuarantine(s, r, QuarantineAction::kList); });
  t.emplace("repo.quarantine_hide",
            [](Server& s, const Request& r) { return handleQuarantine(s, r, QuarantineAction::kHide); });
  t.emplace("repo.quarantine_fetch",
            [](Server& s, const Request& r) { return handleQuarantine(s, r, QuarantineAction::kFetch); });
  t.emplace("repo.reservation_list", handleRepoReservationList);
  t.emplace("repo.reservation_release", handleRepoReservationRelease);
  // These names are spelled with hyphens where the other commands use underscores. Lookup is by
  // exact text, so the spelling has to stay.
  t.emplace("lock.release-request", handleLockReleaseRequest);
  t.emplace("lock.release-request-accept",
            [](Server& s, const Request& r) { return handleLockReleaseDecision(s, r, /*accepting=*/true); });
  t.emplace("lock.release-request-dismiss",
            [](Server& s, const Request& r) { return handleLockReleaseDecision(s, r, /*accepting=*/false); });
  t.emplace("repo.history_resolve", handleHistoryResolve);
  t.emplace("repo.history_commits", handleHistoryCommits);
  t.emplace("repo.history_changes", handleHistoryChanges);
  t.emplace("repo.history_list", handleHistoryList);
  t.emplace("repo.history_density", handleHistoryDensity);
  // One handler serves all seven and is given no action, so it has only the request to tell which
  // was asked for.
  for (const char* command : {"vozuv.list", "vozuv.get", "vozuv.put_begin", "vozuv.get_begin", "vozuv.get_confirm",
                              "vozuv.retry", "vozuv.cancel"}) {
    t.emplace(command, handleVozuv);
  }
  t.emplace("repo.head_list", handleHeadList);
  t.emplace("repo.head_cat", handleHeadCat);
  t.emplace("repo.head_materialize", handleHeadMaterialize);
  t.emplace("repo.head_fill", handleHeadFill);
  t.emplace("repo.anchor_create", handleAnchorCreate);
  t.emplace("repo.anchor_consent", handleAnchorConsent);
  t.emplace("repo.anchor_release", handleAnchorRelease);
  // The same handler plans or carries out the batch. Only execute=true belongs to
  // repo.anchor_batch; the plan must pass false.
  t.emplace("repo.anchor_plan", [](Server& s, const Request& r) { return handleAnchorBatch(s, r, /*execute=*/false); });
  t.emplace("repo.anchor_batch", [](Server& s, const Request& r) { return handleAnchorBatch(s, r, /*execute=*/true); });
  // With submit=true the request goes into the queue; the status command passes false to the same
  // handler.
  t.emplace("repo.anchor_release_queue",
            [](Server& s, const Request& r) { return handleAnchorQueue(s, r, /*submit=*/true); });
  t.emplace("repo.anchor_release_queue_status",
            [](Server& s, const Request& r) { return handleAnchorQueue(s, r, /*submit=*/false); });
  t.emplace("repo.explorer_shortcut", handleExplorerShortcut);
  t.emplace("server.virtual_folders", handleVirtualFolders);
  t.emplace("repo.history_fetch", handleHistoryFetch);
  // Three names for one handler, again told apart only by the request.
  for (const char* command : {"repo.history_operation", "repo.history_confirm", "repo.history_cancel"}) {
    t.emplace(command, handleHistoryOperation);
  }
  // The rows go in last, so if a command has both a handler above and a row here, the handler wins
  // and the row has no effect.
  for (const auto& row : kNotBuilt) {
    // Copied out so that the lambda holds a plain value and no reference to the row.
    const Needs needs = row.needs;
    // The key is an owning string made from the row's view. The handler ignores the server, so
    // wiring a service does not change this answer; only replacing the row does. The body is built
    // anew for each request.
    t.emplace(std::string(row.command),
              [needs](Server&, const Request& r) { return cv1::ErrorResponse(r.request_id, UnavailableBody(needs)); });
  }
  return t;
}

// The table is built on the first call. The language makes that initialisation happen once even
// when several threads arrive together, and after it the table is only read, so lookups need no
// lock.
const Table& Routes() {
  static const Table table = BuildTable();
  return table;
}

}  // namespace

// Finds the handler by the exact command text, with no trimming and no change of case: "Repo.list"
// and "system.hello " with its trailing space are both unknown. The handler runs on the calling
// thread, and its answer is returned unchanged.
cv1::Response Server::dispatchAdmitted(const cv1::Request& req) {
  const auto& routes = Routes();
  auto it = routes.find(req.command);
  // The body carries the command as it was sent, so the client can see which text was not
  // recognised.
  if (it == routes.end()) return cv1::ErrorResponse(req.request_id, cv1::UnknownCommandBody(req.command));
  return it->second(*this, req);
}

}  // namespace tavrel::ipcserver
