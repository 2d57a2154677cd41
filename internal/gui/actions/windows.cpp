// windows.cpp: the actions that open the desktop program's windows: the
// journal, the time machine and the settings dialog with its request.
#include <algorithm>

#include "internal/gui/actions/controller.hpp"
#include "internal/gui/journal/journal.hpp"
#include "pkg/base/unicode.hpp"

namespace tavrel::actions {

namespace {

// Stands in when a server reports a session timeout of zero or less: 0 becomes 30, while 45 stays
// 45.
constexpr int64_t kDefaultSessionTimeoutMin = 30;

// A view can still say it is connected while its data is stale, so both are tested. Most of the
// flags in settingsServerRow rest on this.
bool online(const app::ViewModel& v) { return v.Connected && !v.Stale; }

// One missing name makes the whole answer false, so an action that needs several operations is
// offered only when all of them are there.
bool caps(const app::ViewModel& v, std::initializer_list<std::string_view> names) {
  return std::ranges::all_of(names, [&v](std::string_view n) { return v.HasCap(n); });
}

// Running is whatever is not known to be over: a phase outside these three, even an empty or
// unfamiliar one, counts as running and keeps the conflicting folder actions off. Without a
// conversion or an operation id nothing runs.
bool conversionRunning(const app::RepoViewModel& r) {
  if (!r.Conversion || r.Conversion->OperationID.empty()) return false;
  const std::string& phase = r.Conversion->Phase;
  return phase != "complete" && phase != "canceled" && phase != "rolled_back";
}

// Both views point at the literals in repositoryState; settingsServerRow copies them into strings.
struct StateText {
  std::string_view key;
  std::string_view text;
};

// Attachment is decided first, because the same state reads differently on each side: "baselining"
// gives repoState.busy for an attached repository and repoState.importing for an unattached one
// that has a local folder.
StateText repositoryState(const app::RepoViewModel& r) {
  const std::string_view state = r.DisplayState();
  // Three states share one label on either side.
  const bool working = state == "busy" || state == "baselining" || state == "initializing";
  if (r.Attached) {
    if (state == "active") return {"repoState.active", "aktywne"};
    if (state == "paused") return {"repoState.paused", "wstrzymane"};
    if (state == "offline") return {"repoState.offline", "offline"};
    if (state == "revoked") return {"repoState.revoked", "dostęp cofnięty"};
    if (state == "disabled") return {"repoState.disabled", "wyłączone"};
    if (state == "stopping") return {"repoState.stopping", "zatrzymywanie"};
    if (state == "attention") return {"repoState.attention", "wymaga uwagi"};
    if (working) return {"repoState.busy", "praca w toku"};
    return {"repoState.unknown", "stan nieznany"};
  }
  // Tested before the state, so an unattached repository with no folder, or a blank path, reads as
  // remote even while offline. Past this line a folder exists but is not attached yet.
  if (base::TrimSpace(r.LocalPath).empty()) return {"repoState.remote", "nieprzypięte lokalnie"};
  if (state == "offline") return {"repoState.importOffline", "import początkowy — offline"};
  if (state == "attention") return {"repoState.importAttention", "import początkowy wymaga uwagi"};
  if (working) return {"repoState.importing", "import początkowy w toku"};
  return {"repoState.awaiting", "lokalny folder oczekuje na aktywację"};
}

// Empty text is not a number here; SettingsServerHost tests for an empty port separately.
bool allDigits(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Drops the port only where it can be told from the host: "host:443" gives "host" and "[::1]:443"
// gives "::1", while a bare "::1" or a bracketed address without a port comes back whole, apart
// from trimmed spaces.
std::string SettingsServerHost(std::string_view address) {
  const std::string_view a = base::TrimSpace(address);
  if (a.starts_with('[')) {
    const size_t close = a.find(']');
    // The size test guards the read after the bracket. The colon must follow the bracket directly
    // and be the last one; otherwise the text is returned with its brackets.
    if (close != std::string_view::npos && close + 1 < a.size() && a[close + 1] == ':' &&
        a.find(':', close + 2) == std::string_view::npos) {
      return std::string(a.substr(1, close - 1));
    }
    return std::string(a);
  }
  const size_t colon = a.find(':');
  // A second colon means an IPv6 address without brackets, where the last group cannot be told
  // from a port, so nothing is cut.
  if (colon != std::string_view::npos && a.find(':', colon + 1) == std::string_view::npos) {
    const std::string_view port = a.substr(colon + 1);
    // With text before the colon, whatever follows is dropped. With nothing before it, only an
    // empty or numeric port is dropped: ":443" gives an empty host, but ":abc" stays as it is.
    if (colon > 0 || port.empty() || allDigits(port)) return std::string(a.substr(0, colon));
  }
  return std::string(a);
}

// The journal.

void Controller::onJournal(const base::Context& ctx, const tray::Intent&) {
  // One view serves both the capability check and the rows, so they cannot disagree.
  const app::ViewModel view = viewModel();
  // Either capability is enough, since the journal mixes activity and errors. This comes before
  // beginOperation, so a request refused here never begins an operation.
  if (!cfg_.JournalBrowser || !(view.HasCap("repo.activity") || view.HasCap("error.list"))) return;
  const std::string key = OperationKey(StartOperation::kJournal, {});
  if (!beginOperation(key)) return;
  journal::Texts texts{.Chrome = [this](std::string_view k, std::string_view f) { return UIText(k, f); },
                       .Hint = [this](std::string_view hint) { return HintLabel(hint); }};
  platform::JournalDialogRequest request{
      .title = "Dziennik Tavrel",
      .text = "Aktywność i błędy ze wszystkich lokalnych repozytoriów, od najnowszych.",
      .rows = {}};
  // The rows are built before the task starts, so the window shows the journal as it stood when
  // asked for and gains no later entries. The strings are moved because the entries are not used
  // again.
  for (journal::Entry& e : journal::BuildAt(clock().WallNow(), texts, view)) {
    request.rows.push_back({.timestamp = std::move(e.ExactTime),
                            .repository = std::move(e.Repo),
                            .summary = std::move(e.Summary),
                            .details = std::move(e.Details),
                            .severity = std::move(e.Severity),
                            .emphasized = e.Emphasized});
  }
  // The closure owns the request and a copy of the key, because this method's locals may be gone
  // while the window is still open.
  startTask(ctx, key, [this, key, request = std::move(request)](const base::Context& task) {
    base::Status shown = cfg_.JournalBrowser->ShowJournal(task, request);
    // A task that has ended takes its window with it, which is no failure to tell the user about;
    // only a window that failed while the task was alive leads to a notice.
    if (shown || task.IsDone() || !cfg_.Notifier) return;
    base::Status told =
        cfg_.Notifier->Notify(task, {.id = key,
                                     .group = key,
                                     .title = UIText("feedback.n001", "Nie udało się otworzyć dziennika"),
                                     .body = ActionErrorBody(shown.error()),
                                     .urgency = std::string(platform::kUrgencyCritical)});
    base::IgnoreError(told, "a notification that fails has nobody else to tell");
  });
}

// The time machine, wholly on the caller's task.

void Controller::startBrowseHistory(const base::Context& ctx, const std::string& server_id,
                                    const std::string& repo_id) {
  if (!cfg_.HistoryBrowser) return;
  // The same group serves the refusal and the failure below: server s1 and repository r1 give
  // "history.s1.r1".
  const std::string group = "history." + server_id + "." + repo_id;
  const app::ViewModel view = viewModel();
  bool available = online(view) && view.HasCap("repo.history");
  // Without a repository id the connection and the capability are enough. With one, the answer
  // starts again from false and has to be earned by a repository under the named server, so an
  // unknown id is refused.
  if (available && !repo_id.empty()) {
    available = false;
    for (const app::ServerViewModel& server : view.Servers) {
      if (server.ID != server_id) continue;
      for (const app::RepoViewModel& repo : server.Repos) {
        // Accumulates, so a later repository that does not match cannot undo an earlier match. The
        // repository must have no special purpose and belong to this server's owner, the same
        // terms on which settingsServerRow offers the action.
        available = available || (repo.ID == repo_id && repo.Purpose.empty() && server.Owns(repo));
      }
    }
  }
  // The user asked for a window, so a refusal is told and not passed over in silence. Its urgency
  // is normal, while the windows that fail to open in this code are announced as critical.
  if (!available) {
    if (!cfg_.Notifier) return;
    base::Status told = cfg_.Notifier->Notify(
        ctx, {.id = group,
              .group = group,
              .title = UIText("feedback.historyUnavailable", "Wehikuł czasu jest niedostępny"),
              .body = UIText("feedback.historyUnavailableBody",
                             "Historię repozytorium przegląda tylko jego właściciel, gdy demon ją obsługuje."),
              .urgency = std::string(platform::kUrgencyNormal)});
    base::IgnoreError(told, "the window stays closed either way");
    return;
  }
  base::Status opened = cfg_.HistoryBrowser->OpenHistory(ctx, {.server_id = server_id, .repo_id = repo_id});
  // Runs only after the checks passed, so this reports a window that would not open, with the
  // error's own message, and not a missing right.
  if (!opened) {
    ReportActionError(ctx, group, UIText("feedback.historyOpenFailed", "Nie udało się otworzyć Wehikułu czasu"),
                      opened.error().Message());
  }
}

// The settings dialog.

void Controller::startSettings(const base::Context& ctx, const std::string& server_id, const std::string& repo_id) {
  const app::ViewModel view = viewModel();
  // A shelf's settings are its parent folder's upload channels, which have
  // no operation yet: nothing opens.
  for (const app::RepoViewModel& repo : view.Repos) {
    // Only a shelf with a parent stops here; one without a parent goes on to the ordinary folder
    // dialog.
    if (repo.ID == repo_id && repo.ServerID == server_id && repo.Purpose == "upload_shelf" &&
        !repo.ParentRepoID.empty()) {
      return;
    }
  }
  // The flag is false when the ids match nothing, such as a folder that has left the view, and
  // then no empty window opens. With no repository id, recoveries alone are enough to open it.
  auto [request, any] = SettingsDialogRequest(server_id, repo_id, view);
  if (!any) return;
  showSettings(ctx, OperationKey(StartOperation::kSettings, {.server = server_id, .repository = repo_id}),
               std::move(request));
}

// Takes a finished request, so the view is not read again here: the dialog shows the flags as they
// were when the request was built. The window and then the chosen action run one after the other
// in a single task.
void Controller::showSettings(const base::Context& ctx, const std::string& key,
                              platform::SettingsDialogRequest request) {
  if (!cfg_.SettingsBrowser || !beginOperation(key)) return;
  startTask(ctx, key, [this, key, request = std::move(request)](const base::Context& task) {
    base::Result<platform::SettingsDialogResult> chosen = cfg_.SettingsBrowser->ShowSettings(task, request);
    if (!chosen) {
      // As with the journal, a task that has ended closes the dialog without a notice, and without
      // a notifier the failure is dropped.
      if (task.IsDone() || !cfg_.Notifier) return;
      base::Status told =
          cfg_.Notifier->Notify(task, {.id = key,
                                       .group = key,
                                       .title = UIText("feedback.n002", "Nie udało się otworzyć okna Tavrel"),
                                       .body = ActionErrorBody(chosen.error()),
                                       .urgency = std::string(platform::kUrgencyCritical)});
      base::IgnoreError(told, "a notification that fails has nobody else to tell");
      return;
    }
    // Reached only after the dialog has returned, and still inside its task, so the action
    // inherits the task's context and ends with it.
    startSettingsAction(task, key, *chosen);
  });
}

// The full list of names the dialog may return, whether or not an operation exists for them.
// unstartableSettingsActions compares it with the start table, and its order is the order in which
// the refused actions are listed.
const std::vector<std::string_view>& Controller::SettingsActions() {
  // The views point at string literals and the list is built once, on first use, so the returned
  // reference stays valid.
  static const std::vector<std::string_view> actions = {
      "add_folder",          "connect_repositories",
      "locate_folder",       "move_folder",
      "detach_folder",       "delete_repository",
      "detach_server",       "retry_lifecycle",
      "abandon_lifecycle",   "load_dump",
      "convert_folder",      "retry_conversion",
      "rollback_conversion", "explorer_shortcut",
      "resolve_intents",     "resolve_commit_recovery",
      "download_recovery",   "remove_realm",
      "pair_mobile",         "manage_grants",
      "editing_policy",      "realm_visibility",
      "realm_branding",      "realm_alias",
      "session_timeout",     "public_shares",
      "upload_channels",     "quarantine",
      "browse_history",
  };
  return actions;
}

// The dialog's actions that have an operation; the later actions add theirs
// here, and the window refuses the rest.
const std::vector<Controller::SettingsStartRow>& Controller::settingsStartTable() {
  // Each name is matched as exact text against SettingsActions and against the dialog's result. A
  // misspelt row would leave its action listed as unavailable and never start it.
  static const std::vector<SettingsStartRow> rows = {
      {"browse_history", &Controller::settingsBrowseHistory},
      // Repository creation.
      {"add_folder", &Controller::settingsAddFolder},
      // Attaching repositories.
      {"connect_repositories", &Controller::settingsConnectRepositories},
      // Moving a repository's folder.
      {"move_folder", &Controller::settingsMoveFolder},
      // Locating a moved working copy.
      {"locate_folder", &Controller::settingsLocateFolder},
      // Detach and delete, server detach.
      {"detach_folder", &Controller::settingsDetachFolder},
      {"delete_repository", &Controller::settingsDeleteRepository},
      {"detach_server", &Controller::settingsDetachServer},
      // Lifecycle repair and dump load.
      {"retry_lifecycle", &Controller::settingsRetryLifecycle},
      {"abandon_lifecycle", &Controller::settingsAbandonLifecycle},
      {"load_dump", &Controller::settingsLoadDump},
      // Working-copy conversion and the Explorer shortcut.
      {"convert_folder", &Controller::settingsConvertFolder},
      {"retry_conversion", &Controller::settingsRetryConversion},
      {"rollback_conversion", &Controller::settingsRollbackConversion},
      {"explorer_shortcut", &Controller::settingsExplorerShortcut},
  };
  return rows;
}

// Derived from the two lists and not kept by hand: pair_mobile has no row, so it is listed, while
// add_folder has one and is left out. A new row in the table takes its action off this list with
// no other change.
std::vector<std::string> Controller::unstartableSettingsActions() {
  std::vector<std::string> out;
  for (std::string_view action : SettingsActions()) {
    if (std::ranges::find(settingsStartTable(), action, &SettingsStartRow::action) == settingsStartTable().end()) {
      out.emplace_back(action);
    }
  }
  return out;
}

// Adapts the result to the signature the table needs. startBrowseHistory checks a fresh view, so a
// right lost while the dialog was open is still noticed.
void Controller::settingsBrowseHistory(const base::Context& ctx, const platform::SettingsDialogResult& result) {
  startBrowseHistory(ctx, result.server_id, result.repo_id);
}

void Controller::startSettingsAction(const base::Context& ctx, const std::string&,
                                     const platform::SettingsDialogResult& result) {
  // An empty or unknown action, or one without an operation, starts nothing.
  const auto& rows = settingsStartTable();
  // The projection compares only the name of each row.
  const auto row = std::ranges::find(rows, result.action, &SettingsStartRow::action);
  // The table holds pointers to members, so the handler is called on this controller, with the ids
  // and answers still in the result.
  if (row != rows.end()) (this->*(row->start))(ctx, result);
}

// An empty server id means every server, and an empty repository id every folder. The title and
// text start general and are overwritten as the request narrows, first to a server, then to a
// folder, so the order of the blocks below matters. The flag tells whether there is anything to
// show.
std::pair<platform::SettingsDialogRequest, bool> Controller::SettingsDialogRequest(const std::string& server_id,
                                                                                   const std::string& repo_id,
                                                                                   const app::ViewModel& view) {
  platform::SettingsDialogRequest request{.text_key = "view.settings",
                                          .title = "Ustawienia Tavrel",
                                          .text = "Wybierz serwer, potem działanie.",
                                          .focus_repo_id = {},
                                          .servers = {},
                                          .recoveries = {},
                                          .unavailable_actions = unstartableSettingsActions()};
  // Opens with a space because it is appended to a full sentence.
  constexpr std::string_view kPendingNote =
      " Pierwszy checkout trwa w tle; wiersz „łączenie…” odświeży się po potwierdzeniu przez demona.";
  for (const app::ServerViewModel& server : view.Servers) {
    if (!server_id.empty() && server.ID != server_id) continue;
    bool attaching = false;
    // The pending attachments are looked up per server, and the row builder reports through
    // attaching whether one of its folders is among them.
    platform::SettingsServer row = settingsServerRow(PendingAttachments(server.ID, view), view, server, &attaching);
    // With every server shown, one attaching server is enough to add the note, and later servers
    // do not take it away. With one server chosen, the next block overwrites both fields and
    // decides on the note again.
    if (attaching) {
      request.text_key = "view.settingsPending";
      request.text = "Wybierz serwer, potem działanie." + std::string(kPendingNote);
    }
    if (!server_id.empty()) {
      request.title = "Tavrel — " + row.name;
      request.text_key = attaching ? "view.serverPending" : "view.server";
      request.text = "Wybierz działanie dla tego serwera." + (attaching ? std::string(kPendingNote) : std::string());
    }
    if (!repo_id.empty()) {
      // A server without the folder is left out whole; if no server has it, the list stays empty
      // and the returned flag is false.
      auto folder = std::ranges::find(row.folders, repo_id, &platform::SettingsFolder::id);
      if (folder == row.folders.end()) continue;
      platform::SettingsFolder only = std::move(*folder);
      // Replacing the list leaves only the wanted folder and invalidates the iterator, so the name
      // below is read from the new list.
      row.folders = {std::move(only)};
      request.focus_repo_id = repo_id;
      request.title = "Folder — " + row.folders.front().name;
      request.text_key = "view.folder";
      request.text = "Działania dotyczą wyłącznie tego folderu.";
    }
    request.servers.push_back(std::move(row));
  }
  // Recoveries belong to the general and server dialogs; one narrowed to a folder leaves them out.
  // They are not filtered by server.
  if (repo_id.empty()) {
    auto [recoveries, any] = RecoverySettingsDialogRequest(view);
    if (any) request.recoveries = std::move(recoveries.recoveries);
  }
  // Worked out before the request is moved into the result on the next line, since a moved-from
  // request could no longer tell.
  const bool any = !request.servers.empty() || !request.recoveries.empty();
  return {std::move(request), any};
}

// Builds a complete request of its own, though SettingsDialogRequest takes only its recoveries and
// keeps its own title and text.
std::pair<platform::SettingsDialogRequest, bool> Controller::RecoverySettingsDialogRequest(
    const app::ViewModel& view) const {
  platform::SettingsDialogRequest request{.text_key = "view.recovery",
                                          .title = "Odzyskiwanie repozytoriów Tavrel",
                                          .text = "Dostępne archiwa odzyskiwania.",
                                          .focus_repo_id = {},
                                          .servers = {},
                                          .recoveries = {},
                                          .unavailable_actions = unstartableSettingsActions()};
  for (const app::RecoveryViewModel& r : view.Recoveries) {
    // Used only when the archives cannot be downloaded: the status then names whom to ask and the
    // end of the administrator's period, where a downloadable one gives the download deadline
    // instead.
    const std::string contact = r.AdminContact.empty() ? std::string("administrator serwera") : r.AdminContact;
    request.recoveries.push_back({.operation_id = r.OperationID,
                                  .server_name = r.ServerName,
                                  .kit_path = r.KitPath,
                                  .status = r.CanDownload
                                                ? "Pobierz archiwa repozytoriów do " + r.DownloadUntil
                                                : "Odzyskiwanie repozytoriów: " + contact + " do " + r.AdminGraceUntil,
                                  .can_download = r.CanDownload});
  }
  const bool any = !request.recoveries.empty();
  return {std::move(request), any};
}

// Turns one server of the view into the row the dialog draws. Each can_ flag decides only whether
// an action is offered. The pending map is keyed by repository id; attaching must not be null, as
// it is written even for a server without folders.
platform::SettingsServer Controller::settingsServerRow(const std::map<std::string, PendingAttachment>& pending,
                                                       const app::ViewModel& view, const app::ServerViewModel& s,
                                                       bool* attaching) const {
  const bool on = online(view);
  // Visibility and branding need a realm alias, while claiming needs its absence, so a server
  // never offers both.
  const bool aliased = !base::TrimSpace(s.RealmAlias).empty();
  // Beyond adding folders, this also gates grants, public shares, upload channels, deletion and
  // dump loading for each folder below.
  const bool creates = s.CanOfferRepositoryCreation();
  platform::SettingsServer row{
      .id = s.ID,
      .name = base::TrimSpace(s.DisplayName).empty() ? s.ID : s.DisplayName,
      .address = SettingsServerHost(s.Address),
      .realm = s.RealmAlias,
      .client_id = s.ClientID,
      .can_set_realm_visibility = on && view.HasCap("realm.set_visibility") && aliased,
      .can_set_realm_branding = on && caps(view, {"realm.public_branding_get", "realm.public_branding_set"}) && aliased,
      .can_claim_realm_alias = !s.RealmID.empty() && s.RealmAlias.empty() && on && view.HasCap("realm.alias_claim"),
      .can_pair_mobile = on,
      .can_add_folder = on && creates,
      .can_set_session_timeout = on && view.HasCap("server.set_session_timeout"),
      .session_timeout_min = s.SessionTimeoutMin > 0 ? s.SessionTimeoutMin : kDefaultSessionTimeoutMin,
      .folders = {}};
  *attaching = false;
  for (const app::RepoViewModel& r : s.Repos) {
    auto attachment = pending.find(r.ID);
    // A pending attachment takes precedence over the view: path and state then come from the
    // pending side, and connecting is not offered a second time.
    const bool connecting = attachment != pending.end();
    *attaching = *attaching || connecting;
    const bool owned = s.Owns(r);
    // The common ground of the owner's actions: no special purpose, and not still being set up
    // locally.
    const bool plain = r.Purpose.empty() && !r.LocallyProvisioning();
    const bool lock_required = r.EditingPolicy == "lock_required";
    const StateText state = repositoryState(r);
    platform::SettingsFolder f;
    f.id = r.ID;
    f.name = base::TrimSpace(r.DisplayName).empty() ? r.ID : r.DisplayName;
    f.local_path = connecting ? attachment->second.local_path
                              : (r.LocalPath.empty() ? std::string("brak lokalnego folderu") : r.LocalPath);
    f.state = connecting ? "łączenie…" : std::string(state.text);
    f.state_key = connecting ? "repoState.connecting" : std::string(state.key);
    // Whatever is not exactly "rw" is shown as read-only, an empty or unfamiliar value included.
    f.access = r.Access == "rw" ? "odczyt i zapis" : "tylko odczyt";
    f.access_key = r.Access == "rw" ? "access.rw" : "access.r";
    f.lock_required = lock_required;
    f.editing = lock_required ? "wymaga wypożyczenia" : "swobodna";
    f.editing_key = lock_required ? "repoState.lockEditing" : "repoState.freeEditing";
    f.last_commit_at = r.LastCommitAt;
    // The remedy turns on two facts: the owner of a repository that requires locks is pointed to
    // switching that off, and every other case to asking the owner.
    if (std::optional<app::FolderProblem> p = view.FolderProblem(r.ID)) {
      f.problem = platform::FolderProblem{.kind = p->Kind,
                                          .path = p->Path,
                                          .since = p->Since,
                                          .code = p->Code,
                                          .reason = p->Reason,
                                          .remedy = owned && lock_required ? "disable_editing_lock" : "ask_owner",
                                          .holder = p->Holder,
                                          .holder_since = p->HolderSince,
                                          .more = p->More};
    }
    // Copied whatever the phase, so the error and recovery path of a conversion that is over can
    // still be shown.
    if (r.Conversion) {
      f.conversion_error = r.Conversion->Error;
      f.conversion_recovery_path = r.Conversion->RecoveryPath;
    }
    // Listing recipients, granting and revoking are needed together; if one is missing, the action
    // is not offered.
    f.can_manage_grants = plain && on &&
                          caps(view, {"realm.grant_recipients", "repo.grant_access", "repo.revoke_access"}) && owned &&
                          creates;
    f.can_set_editing_policy = plain && on && view.HasCap("repo.set_editing_policy") && owned && r.Attached;
    f.can_manage_public_shares =
        plain && on &&
        caps(view, {"repo.public_share_list", "repo.public_share_create", "repo.public_share_update",
                    "repo.public_share_revoke", "repo.public_share_delete"}) &&
        owned && creates;
    f.can_manage_upload_channels =
        plain && on &&
        caps(view, {"repo.upload_channel_list", "repo.upload_channel_create", "repo.upload_channel_update",
                    "repo.upload_channel_revoke", "repo.upload_channel_delete"}) &&
        owned && creates;
    // No quarantine window is composed yet.
    f.can_review_quarantine = false;
    // Tests the purpose alone and not plain, so a repository still being set up locally can have
    // its history browsed.
    f.can_browse_history =
        cfg_.HistoryBrowser != nullptr && on && view.HasCap("repo.history") && owned && r.Purpose.empty();
    f.can_connect = r.Purpose.empty() && !connecting && !r.Attached && r.DisplayState() == "unattached" && on &&
                    caps(view, {"repo.attach_intent", "repo.attach_approve"});
    // Attention can have other causes, so the current operation must also say that the working
    // copy is missing.
    f.can_locate = r.Attached && r.DisplayState() == "attention" && r.CurrentOp == "working_copy_missing" && on &&
                   view.HasCap("repo.locate");
    f.can_move = view.CanMoveRepository(r);
    f.can_explorer_shortcut = r.Purpose.empty() && r.ExplorerShortcut.has_value() && r.Attached &&
                              !r.LocallyProvisioning() && on && view.HasCap("repo.explorer_shortcut");
    // A required attachment can be neither detached nor deleted. Detaching asks for no ownership;
    // deleting does.
    f.can_detach = r.Attached && r.AttachmentPolicy != "required" && on && view.HasCap("repo.detach");
    f.can_delete = plain && r.AttachmentPolicy != "required" && on && view.HasCap("repo.delete") && owned && creates;
    f.can_load_dump = plain && r.Attached && owned && creates;
    // The half both repairs share; the repository then says which of the two its operation allows.
    const bool lifecycle = on && view.HasCap("repo.lifecycle_repair") && !r.LifecycleOperationID.empty();
    f.can_retry_lifecycle = lifecycle && r.CanRetryLifecycle;
    f.can_abandon_lifecycle = lifecycle && r.CanAbandonLifecycle;
    // Offered only while at least one rename is uncertain, and only with write access.
    f.can_resolve_intents = r.Purpose.empty() && on && view.HasCap("repo.intent.resolve.v1") && r.Attached &&
                            r.Access == "rw" && r.Pending.RenameUncertain > 0;
    f.can_resolve_commit_recovery = r.Purpose.empty() && on && view.HasCap("repo.commit_recovery.resolve.v1") &&
                                    r.Attached && r.Access == "rw" && r.CommitRecoveryRequired;
    f.can_fold_inactive = view.CanFoldInactive(r);
    f.can_convert = ConversionAllowed(view, r, "begin");
    f.can_retry_conversion = ConversionAllowed(view, r, "retry");
    f.can_rollback_conversion = ConversionAllowed(view, r, "rollback");
    // Has to follow the assignments above, because it takes back what they granted: during a
    // conversion the folder cannot be moved, detached, deleted, located, repaired or loaded from a
    // dump. The conversion's own flags are left as ConversionAllowed set them.
    if (conversionRunning(r)) {
      f.can_move = f.can_detach = f.can_delete = f.can_load_dump = false;
      f.can_retry_lifecycle = f.can_abandon_lifecycle = f.can_locate = false;
    }
    row.folders.push_back(std::move(f));
  }
  return row;
}

}  // namespace tavrel::actions
