// explorer_shortcut.cpp: reading, saving and applying an anchor's Explorer
// shortcut choice, and offering the command only to a capable helper.
#include "pkg/explorershortcut/explorer_shortcut.hpp"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

namespace tavrel::explorershortcut {

namespace {

constexpr char kBusy[] = "another local folder operation is running";
constexpr char kAttachedRequired[] = "an attached virtual folder is required";
constexpr char kFolderChanged[] = "the local folder changed; reopen its settings";
constexpr char kQueued[] = "saved Explorer visibility is queued for retry";

// The version question is the only thing between start-up and the command's
// availability; a helper that hangs must not hold the daemon's start.
constexpr auto kVersionBudget = std::chrono::seconds(5);

// Both parts are needed: a feature word in an answer that is not ok does not count.
bool offersShellVisibility(const anchorbridge::cfapiAnswer& answer) {
  return answer.ok && std::ranges::find(answer.features, kShellVisibilityFeature) != answer.features.end();
}

// The helper's own failure, as an error the queued refusal keeps reachable.
base::Error callFailure(const base::Result<anchorbridge::cfapiAnswer>& answer) {
  // A call can fail in two ways: it gave no answer at all, or the helper answered and refused.
  // Call this only after ruling out an ok answer, since any answer present is reported as a
  // refusal.
  if (!answer) return answer.error();
  return base::Errorf("tavrel-cfapi shell-visibility refused: %s (%s)", answer->error, answer->hresult);
}

}  // namespace

std::optional<localrepo::Record> Service::attachedAnchor(const std::string& server_id,
                                                         const std::string& repo_id) const {
  // Uses the store without a null check, so callers test deps_.lifecycle first. A record must be
  // both an anchor and in the attached state to match.
  for (localrepo::Record& r : deps_.lifecycle->List()) {
    if (r.ServerID == server_id && r.RepoID == repo_id && r.Anchor && r.State == localrepo::kStateAttached) {
      return std::move(r);
    }
  }
  return std::nullopt;
}

base::Result<cv1::RepoExplorerShortcutStatus> Service::ExplorerShortcut(const base::Context& ctx,
                                                                        const std::string& server_id,
                                                                        const std::string& repo_id,
                                                                        std::optional<bool> visible,
                                                                        const std::string& wc_id) {
  if (!deps_.localIntentMu || !deps_.lifecycle) return base::Fail(kBusy);
  // Held to the end: the record must not be relocated or detached between
  // the save and the shell's change.
  std::optional<provisioner::LocalIntentRelease> held = deps_.localIntentMu->TryEnterAheadOfObservers(ctx);
  // The lock is tried, not waited for, so a second request is turned away at once. The context is
  // checked after it, so a cancelled call ends before anything is read or saved.
  if (!held) return base::Fail(kBusy);
  TAVREL_TRY(ctx.Err());

  std::optional<localrepo::Record> record = attachedAnchor(server_id, repo_id);
  // A record with a pending local path is refused as if it were not attached, and a missing
  // preference hook counts as switched off.
  if (!record || !record->PendingLocalPath.empty() || !deps_.virtualFoldersEnabled ||
      !deps_.virtualFoldersEnabled(server_id)) {
    return base::Fail(kAttachedRequired);
  }
  cv1::RepoExplorerShortcutStatus status{
      .ServerID = server_id, .RepoID = repo_id, .Visible = record->ExplorerShortcut, .WCID = record->OperationID};
  // A read ends here, before the wc_id check, because it is how a client learns the identifier it
  // must send with a change.
  if (!visible) return status;
  // The empty test stands on its own so that an empty wc_id cannot match a record whose
  // OperationID is empty too.
  if (wc_id.empty() || wc_id != record->OperationID) return base::Fail(kFolderChanged);

  // Saved before the helper is asked: if saving fails, the shell is left alone, and if applying
  // fails, the saved choice is what a queued registration can carry.
  localrepo::Record updated = TAVREL_TRY(deps_.lifecycle->SetExplorerShortcut(record->OperationID, *visible));
  status.Visible = updated.ExplorerShortcut;
  // A failed apply returns from here, so guardChanged runs only when the helper has confirmed the
  // change.
  TAVREL_TRY(apply(ctx, updated, *visible));
  if (deps_.guardChanged) deps_.guardChanged(repo_id);
  return status;
}

std::optional<bool> Service::ListedExplorerShortcut(const std::string& server_id, const std::string& repo_id) {
  // Every reason to refuse becomes an absent value here, so one unsuitable repository does not
  // turn a listing into an error.
  if (!deps_.lifecycle || !deps_.virtualFoldersEnabled || !deps_.virtualFoldersEnabled(server_id)) return std::nullopt;
  std::optional<localrepo::Record> record = attachedAnchor(server_id, repo_id);
  if (!record || !record->PendingLocalPath.empty()) return std::nullopt;
  return record->ExplorerShortcut;
}

base::Status Service::apply(const base::Context& ctx, const localrepo::Record& record, bool visible) {
  // A missing helper hook is turned into a failed result, so it takes the same path as a failed
  // call and can still be queued.
  base::Result<anchorbridge::cfapiAnswer> answer =
      deps_.call
          ? deps_.call(ctx, "", {"shell-visibility", "--root", record.LocalPath, "--visible", visible ? "1" : "0"})
          : base::Result<anchorbridge::cfapiAnswer>(base::Fail("explorer anchor helper is unavailable"));
  if (answer && answer->ok) return base::Ok();
  base::Error cause = callFailure(answer);
  if (!deps_.enqueueShellRegistration) {
    // Nothing would carry the choice later: say that it is only saved.
    return base::Fail(base::Errorf("saved Explorer visibility is not applied: %w", cause));
  }
  // The wake follows only a newly queued registration. False means the same one is already
  // pending, so the text below is right in both cases.
  if (deps_.enqueueShellRegistration(record) && deps_.wake) deps_.wake();
  return base::Fail(base::Error::WithCauses(kQueued, {std::move(cause)}));
}

bool wireExplorerShortcut(ipcserver::Server& server, const anchorbridge::verbRunner& call,
                          std::shared_ptr<Service> service) {
  if (!call || !service) return false;
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kVersionBudget);
  base::Result<anchorbridge::cfapiAnswer> answer = call(ctx, "", {"version"});
  // Cancelled as soon as the answer is in, so the timeout's resources are not held for the rest of
  // the five seconds.
  cancel();
  if (!answer || !offersShellVisibility(*answer)) return false;
  server.SetExplorerShortcutService(std::move(service));
  return true;
}

}  // namespace tavrel::explorershortcut
