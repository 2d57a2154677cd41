// conversion.cpp: an attached working copy handed to the daemon to become a
// virtual folder in place (begun, resumed or rolled back), and the virtual
// folder's shortcut in the file manager's side pane shown or hidden.
#include <algorithm>

#include "internal/gui/actions/controller.hpp"
#include "pkg/base/scope_exit.hpp"

namespace tavrel::actions {

namespace {

// Covers the daemon call alone. The timeout is created after the user has confirmed, so time spent
// on the question does not use it up.
constexpr auto kConversionRequestLimit = std::chrono::seconds(12);

// An advertised capability counts only while the view is connected and not stale.
bool liveAndAdvertising(const app::ViewModel& v, std::string_view capability) {
  return v.Connected && !v.Stale && v.HasCap(capability);
}

// Returns a copy, so the result outlives the view it came from; callers pass a temporary view and
// keep the row across a prompt. An ID that belongs to another server counts as not found.
std::optional<app::RepoViewModel> repoOnServer(const app::ViewModel& v, const std::string& server_id,
                                               const std::string& repo_id) {
  auto it = std::ranges::find(v.Repos, repo_id, &app::RepoViewModel::ID);
  if (it == v.Repos.end() || it->ServerID != server_id) return std::nullopt;
  return *it;
}

// Missing virtual folder data, an unlisted server and a server switched off all mean no.
bool virtualFoldersOn(const app::ViewModel& v, const std::string& server_id) {
  if (!v.VirtualFolders) return false;
  auto it = v.VirtualFolders->Servers.find(server_id);
  return it != v.VirtualFolders->Servers.end() && it->second;
}

// The repository once more as the daemon shows it now, when the action
// may still go on.
std::optional<app::RepoViewModel> convertible(const app::ViewModel& v, const std::string& server_id,
                                              const std::string& repo_id, const std::string& action) {
  std::optional<app::RepoViewModel> r = repoOnServer(v, server_id, repo_id);
  if (!r || !ConversionAllowed(v, *r, action)) return std::nullopt;
  return r;
}

bool receiptEchoes(const base::Result<std::optional<WCConversionReceipt>>& receipt, const std::string& server_id,
                   const std::string& repo_id, const std::string& local_path) {
  // The result is tested before the optional inside it, since a failed call has no value to look
  // into. The receipt must then name the same server, folder and path and carry an operation ID;
  // anything less does not prove that this request was accepted.
  if (!receipt || !*receipt) return false;
  const WCConversionReceipt& r = **receipt;
  return r.server_id == server_id && r.repo_id == repo_id && r.source_path == local_path && !r.operation_id.empty();
}

}  // namespace

// Decides from one view whether an action may go on. It runs again after the user confirms, so it
// has to stay free of side effects. An unknown action is refused.
bool ConversionAllowed(const app::ViewModel& view, const app::RepoViewModel& repo, std::string_view action) {
  if (!liveAndAdvertising(view, "repo.wc_conversion") || repo.ServerDeleted || !repo.Purpose.empty()) return false;
  if (!repo.Conversion) return false;
  const auto& status = *repo.Conversion;
  // The conversion status must describe this very folder at its present path. Callers rely on
  // this: once it holds, the folder's local path and the conversion's source path are the same.
  if (status.ServerID != repo.ServerID || status.RepoID != repo.ID || status.SourcePath != repo.LocalPath) {
    return false;
  }
  // Beginning needs virtual folders switched on for the server and an attached, complete, active
  // folder. Retry and rollback ask for none of that, but they need a recorded operation that is
  // not running at the moment.
  if (action == "begin") {
    return virtualFoldersOn(view, repo.ServerID) && status.CanBegin && repo.Attached && !repo.Sparse &&
           repo.DisplayState() == "active";
  }
  if (action == "retry") return !status.OperationID.empty() && status.CanRetry && !status.Running;
  if (action == "rollback") return !status.OperationID.empty() && status.CanRollback && !status.Running;
  return false;
}

// Working-copy conversion.

void Controller::settingsConvertFolder(const base::Context& ctx, const platform::SettingsDialogResult& result) {
  // The action word is used unchanged in the checks, in the choice of the question and in the
  // request to the daemon, so it must be spelled the same in all of them.
  startWCConversion(ctx, result.server_id, result.repo_id, "begin");
}

void Controller::settingsRetryConversion(const base::Context& ctx, const platform::SettingsDialogResult& result) {
  startWCConversion(ctx, result.server_id, result.repo_id, "retry");
}

void Controller::settingsRollbackConversion(const base::Context& ctx, const platform::SettingsDialogResult& result) {
  startWCConversion(ctx, result.server_id, result.repo_id, "rollback");
}

void Controller::startWCConversion(const base::Context& ctx, const std::string& server_id, const std::string& repo_id,
                                   const std::string& action) {
  if (!cfg_.RepositoryConverter || !cfg_.Prompter) return;
  // The action is not part of the key, so beginning, retrying and rolling back one folder exclude
  // one another: each gives "wc-conversion:s1:r1" for folder r1 on server s1.
  std::string key = OperationKey(StartOperation::kWCConversion, {.server = server_id, .repository = repo_id});
  if (!beginOperation(key)) return;
  // The strings are captured by value, because the references belong to the caller and may be gone
  // when the task runs. The key is taken before the task starts, so a second request is turned
  // away at once.
  startTask(ctx, key, [=, this](const base::Context& task) { runWCConversion(task, key, server_id, repo_id, action); });
}

// Any action other than begin and retry gets the rollback text, so a new action needs a branch of
// its own here.
bool Controller::confirmWCConversion(const base::Context& ctx, const app::RepoViewModel& repo,
                                     const std::string& action) {
  std::string body;
  if (action == "begin") {
    body = UIText("conversion.confirm.begin",
                  "Tavrel poczeka na publikację zmian, zachowa pliki ignorowane i zamieni tę kopię na folder "
                  "wirtualny w tej samej lokalizacji. Po weryfikacji usunie starą kopię. Zamknij programy "
                  "korzystające z folderu. Repozytorium na serwerze nie zmieni się.");
  } else if (action == "retry") {
    body = UIText("conversion.confirm.retry",
                  "Wznowić tę samą konwersję od zapisanego etapu? Tavrel ponownie sprawdzi warunki. Nie usuwaj "
                  "samodzielnie ścieżki odzysku.");
  } else {
    body = UIText("conversion.confirm.rollback",
                  "Przywrócić starą kopię roboczą? Nowy punkt wraz z ewentualnymi nowymi plikami zostanie "
                  "zachowany osobno. Wycofanie jest możliwe tylko przed rozpoczęciem sprzątania starej kopii.");
  }
  const platform::ConfirmRequest ask{.presentation_key = {},
                                     .presentation_args = {},
                                     .title = UIText("conversion.title", "Konwersja folderu"),
                                     .text = RepositoryLabel(repo) + "\n" + repo.LocalPath + "\n\n" + body,
                                     .confirm_text = UIText("conversion.confirm", "Potwierdź"),
                                     .cancel_text = UIText("conversion.cancel", "Anuluj")};
  base::Result<bool> confirmed = cfg_.Prompter->Confirm(ctx, ask);
  // A prompt that fails counts as a refusal, so nothing is sent without a clear yes.
  return confirmed && *confirmed;
}

void Controller::runWCConversion(const base::Context& ctx, const std::string& key, const std::string& server_id,
                                 const std::string& repo_id, const std::string& action) {
  // The first look at the view decides what the user is asked about, and the second, after the
  // answer, whether it still holds. The question may stay open for a long time while the daemon's
  // state moves on.
  const std::optional<app::RepoViewModel> first = convertible(viewModel(), server_id, repo_id, action);
  if (!first || !confirmWCConversion(ctx, *first, action)) return;
  // The request goes only for the folder and the conversion the user saw.
  const std::optional<app::RepoViewModel> again = convertible(viewModel(), server_id, repo_id, action);
  // Reading Conversion here needs no check of its own, because convertible() returns no folder
  // without one. If the folder moved from /a to /b during the question, or another operation took
  // over, the task ends without sending anything.
  if (!again || again->LocalPath != first->LocalPath ||
      again->Conversion->OperationID != first->Conversion->OperationID) {
    return;
  }
  WCConversionRequest request{.server_id = server_id, .repo_id = repo_id, .action = action};
  // A new conversion has no operation yet and is named by its path; retry and rollback name the
  // recorded operation instead.
  if (action == "begin") {
    request.source_path = first->LocalPath;
  } else {
    request.operation_id = first->Conversion->OperationID;
  }
  auto [limited, release] = base::Context::WithTimeout(ctx, kConversionRequestLimit);
  // Releases the timeout's context on every way out of the function.
  const base::ScopeExit released([&] { release(); });
  const base::Result<std::optional<WCConversionReceipt>> receipt =
      cfg_.RepositoryConverter->WCConversion(limited, request);
  // A failed call, an empty receipt and one that does not match are all reported as not confirmed,
  // and not as refused. The daemon may still have accepted the order, so the text asks the user to
  // refresh before trying again.
  if (!receiptEchoes(receipt, server_id, repo_id, first->LocalPath)) {
    std::string body =
        UIText("conversion.notConfirmed", "Nie potwierdzono przyjęcia dyspozycji. Odśwież stan przed ponowieniem.");
    // The error text exists only when the call itself failed; a receipt that does not match has no
    // error to read.
    if (!receipt) body += "\n" + ActionErrorBody(receipt.error());
    // Told even when the controller is ending: the daemon may have taken it.
    ReportActionError(ctx, key, UIText("conversion.title", "Konwersja folderu"), body);
  } else if (cfg_.Notifier) {
    base::Status told =
        cfg_.Notifier->Notify(ctx, {.id = key,
                                    .group = key,
                                    .title = UIText("conversion.accepted", "Dyspozycja konwersji przyjęta"),
                                    .body = RepositoryLabel(*first) + "\n" + first->LocalPath,
                                    .urgency = std::string(platform::kUrgencyNormal)});
    base::IgnoreError(told, "the folder's row shows the conversion");
  }
  // Runs after either outcome, since an unconfirmed request may have changed the folder's state as
  // well.
  if (cfg_.Refresh) cfg_.Refresh();
}

// The Explorer shortcut.

void Controller::settingsExplorerShortcut(const base::Context& ctx, const platform::SettingsDialogResult& result) {
  startExplorerShortcut(ctx, result.server_id, result.repo_id);
}

void Controller::startExplorerShortcut(const base::Context& ctx, const std::string& server_id,
                                       const std::string& repo_id) {
  // Both identifiers are required, and without a prompter the change could not be confirmed, so
  // nothing starts and no key is taken.
  if (server_id.empty() || repo_id.empty() || !cfg_.ExplorerShortcut || !cfg_.Prompter) return;
  std::string key = OperationKey(StartOperation::kExplorerShortcut, {.server = server_id, .repository = repo_id});
  if (!beginOperation(key)) return;
  startTask(ctx, key, [=, this](const base::Context& task) { runExplorerShortcut(task, key, server_id, repo_id); });
}

// Reads the current preference, asks whether to turn it round, and writes the opposite value. The
// wc_id from the reading ties the three steps to the same working copy.
void Controller::runExplorerShortcut(const base::Context& ctx, const std::string& key, const std::string& server_id,
                                     const std::string& repo_id) {
  const app::ViewModel view = viewModel();
  if (!liveAndAdvertising(view, "repo.explorer_shortcut")) return;
  const std::optional<app::RepoViewModel> repo = repoOnServer(view, server_id, repo_id);
  if (!repo || !repo->Attached || !repo->ExplorerShortcut || repo->DisplayName.empty()) return;
  const std::string& name = repo->DisplayName;
  // Every message carries the operation key as its ID and group. Without a notifier the outcome
  // goes untold, and the preference is changed all the same.
  auto tell = [&](std::string title, std::string body, std::string_view urgency) {
    if (!cfg_.Notifier) return;
    base::Status told = cfg_.Notifier->Notify(
        ctx,
        {.id = key, .group = key, .title = std::move(title), .body = std::move(body), .urgency = std::string(urgency)});
    base::IgnoreError(told, "the settings dialog shows the preference");
  };
  const std::string failed = UIText("feedback.shortcut.failed", "Nie udało się zmienić skrótu");
  // No wanted value and an empty wc_id make this call a plain reading, used to find out which way
  // to switch.
  base::Result<ExplorerShortcutPreference> read =
      cfg_.ExplorerShortcut->ExplorerShortcut(ctx, server_id, repo_id, std::nullopt, "");
  if (!read) {
    tell(failed, ActionErrorBody(read.error()), platform::kUrgencyCritical);
    return;
  }
  // A visible shortcut leads to the question about hiding it, a hidden one to the question about
  // showing it.
  const bool hide = read->visible;
  const platform::ConfirmRequest ask{
      .presentation_key = hide ? "confirm.hideExplorerShortcut" : "confirm.showExplorerShortcut",
      .presentation_args = {{"name", name}},
      .title = hide ? "Ukryć skrót w panelu Eksploratora?" : "Pokazać skrót w panelu Eksploratora?",
      .text = hide ? "Folder „" + name +
                         "” zniknie z lewego panelu Eksploratora. Folder wirtualny pozostaje aktywny, pliki i "
                         "synchronizacja bez zmian."
                   : "Folder „" + name +
                         "” będzie widoczny w lewym panelu Eksploratora. Dotyczy to tylko tej kopii na tym komputerze.",
      .confirm_text = "Zastosuj",
      .cancel_text = "Anuluj"};
  base::Result<bool> confirmed = cfg_.Prompter->Confirm(ctx, ask);
  if (!confirmed || !*confirmed) return;
  // The view is read again because the daemon may have gone offline while the question was open.
  // Without a wc_id the change could not be tied to the copy that was read, so it is not sent.
  if (!liveAndAdvertising(viewModel(), "repo.explorer_shortcut") || read->wc_id.empty()) return;
  const bool wanted = !read->visible;
  base::Result<ExplorerShortcutPreference> set =
      cfg_.ExplorerShortcut->ExplorerShortcut(ctx, server_id, repo_id, wanted, read->wc_id);
  // Success needs the daemon to return the wanted value for the same wc_id. If the shortcut was
  // visible, wanted is false, and a reply that still says visible, or that names another copy, is
  // told as a failure.
  if (!set || set->visible != wanted || set->wc_id != read->wc_id) {
    tell(failed,
         UIText("feedback.shortcut.notConfirmed",
                "Zmiana nie została potwierdzona. Otwórz ustawienia folderu i sprawdź ponownie."),
         platform::kUrgencyCritical);
    return;
  }
  tell(UIText("feedback.shortcut.changed", "Ustawienie skrótu zapisane"),
       UIText("feedback.shortcut.localOnly",
              "Dotyczy tylko wybranego folderu na tym komputerze. Pliki i synchronizacja pozostają bez zmian."),
       platform::kUrgencyNormal);
}

}  // namespace tavrel::actions
