// explorer_shortcut.hpp: whether an attached Explorer anchor shows its
// navigation-pane shortcut (on Linux: its line in the GTK bookmarks).
//
// The user's choice is the lifecycle record's ExplorerShortcut flag. A change
// is saved first and applied at once through the helper's shell-visibility
// verb; when that fails, the anchor's full shell registration is queued and
// carries the saved choice later.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/anchorbridge/verbs.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/contract/v1/records.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/ipcserver/services.hpp"
#include "pkg/localrepo/localrepo.hpp"
#include "pkg/provisioner/local_intent.hpp"

namespace tavrel::explorershortcut {

namespace cv1 = ::tavrel::contract::v1;

// The feature word of a helper that can show and hide a root's items on its
// own, without a full shell registration.
inline constexpr std::string_view kShellVisibilityFeature = "shell_visibility_v1";

// What the service takes from the anchor manager. The lock and the store may
// be absent (every call is then refused as busy); an absent hook is skipped.
struct Deps {
  // The provisioner's local-intent lock, tried once per call.
  std::shared_ptr<provisioner::LocalIntentLock> localIntentMu;
  std::shared_ptr<localrepo::Store> lifecycle;
  // Runs one verb of the installed helper.
  anchorbridge::verbRunner call;
  // Whether the server's virtual-folder preference is loaded and on.
  std::function<bool(const std::string& server_id)> virtualFoldersEnabled;
  // Queues the record's full shell registration: false when the same
  // registration is already pending. Called under the local-intent lock.
  std::function<bool(const localrepo::Record& record)> enqueueShellRegistration;
  // Ends the anchor manager's run-loop wait; must not block.
  std::function<void()> wake;
  // Emits "repo.state_changed" for the repository.
  std::function<void(const std::string& repo_id)> guardChanged;
};

// The contract's Explorer shortcut service of the anchor manager.
class Service final : public ipcserver::ExplorerShortcutService {
 public:
  explicit Service(Deps deps) : deps_(std::move(deps)) {}

  // Reads the saved choice of the attached anchor of (server_id, repo_id)
  // when visible is absent; otherwise saves visible and applies it. wc_id
  // must be the record's OperationID for a change: another value means the
  // folder was attached anew since the client read it. The status carries
  // the identifiers always, the choice and wc_id on success. Errors:
  // "another local folder operation is running", "an attached virtual folder
  // is required", "the local folder changed; reopen its settings", "saved
  // Explorer visibility is queued for retry" (saved, not yet applied).
  [[nodiscard]] base::Result<cv1::RepoExplorerShortcutStatus> ExplorerShortcut(const base::Context& ctx,
                                                                               const std::string& server_id,
                                                                               const std::string& repo_id,
                                                                               std::optional<bool> visible,
                                                                               const std::string& wc_id) override;

  // The saved choice of the attached anchor, read without the local-intent
  // lock: the lock keeps a change and its shell update together, and a list
  // taken during a change (the user's own, or any other folder operation)
  // would otherwise drop the choice, and with it the folder's shortcut
  // action, until some later full refresh. A change still reads the choice
  // again under the lock and is tied to the copy by its wc_id.
  [[nodiscard]] std::optional<bool> ListedExplorerShortcut(const std::string& server_id,
                                                           const std::string& repo_id) override;

 private:
  // The first record of the listing that is the repository's attached
  // anchor.
  std::optional<localrepo::Record> attachedAnchor(const std::string& server_id, const std::string& repo_id) const;
  // Shows or hides the record's items now; queues its registration when the
  // helper could not.
  [[nodiscard]] base::Status apply(const base::Context& ctx, const localrepo::Record& record, bool visible);

  Deps deps_;
};

// Installs service as server's Explorer shortcut service when the helper's
// version answer (asked through call, within 5 seconds on a context of its
// own) is ok and offers kShellVisibilityFeature; otherwise installs nothing,
// so the command stays unavailable and unadvertised. True when installed.
bool wireExplorerShortcut(ipcserver::Server& server, const anchorbridge::verbRunner& call,
                          std::shared_ptr<Service> service);

}  // namespace tavrel::explorershortcut
