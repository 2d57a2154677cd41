// repair.cpp: a failed lifecycle operation handed back to the daemon to be
// retried or abandoned, and the load of an archive the user copied into an
// attached folder.
#include <algorithm>

#include "internal/gui/actions/controller.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/unicode.hpp"

namespace tavrel::actions {

namespace {

// Retries or abandons a stuck lifecycle operation, and restores a folder from an archive, by
// passing the request to the configured repairer or loader. Each request first claims an operation
// key and then runs as a task. The task checks the current view model, asks the user where the
// step calls for it, and checks a fresh view again before calling out, because the state may
// change while a dialog is open. The outcome is told through a notification or the error report; a
// repair also registers a projected action. A view that is disconnected or stale permits neither
// operation.
bool liveView(const app::ViewModel& v) { return v.Connected && !v.Stale; }

// The repository of this server, or null.
std::optional<app::RepoViewModel> repoOf(const app::ViewModel& v, const std::string& server_id,
                                         const std::string& repo_id) {
  // The search goes by repository id alone; a match that belongs to another server is then
  // refused.
  auto it = std::ranges::find(v.Repos, repo_id, &app::RepoViewModel::ID);
  if (it == v.Repos.end() || it->ServerID != server_id) return std::nullopt;
  // Returned as a copy, because callers pass a temporary view model that is gone after the call.
  return *it;
}

// The server must be listed, must allow creating repositories and must not give this client the
// "ro" role. The realm must be non-empty, since two unknown realms would otherwise compare as
// equal and pass for ownership.
bool ownedHere(const app::ViewModel& v, const app::RepoViewModel& r) {
  auto it = std::ranges::find(v.Servers, r.ServerID, &app::ServerViewModel::ID);
  return it != v.Servers.end() && !it->RealmID.empty() && it->RealmID == r.OwnerRealmID && it->ClientRole != "ro" &&
         it->CanCreateRepositories;
}

// The flags in the view decide for each strategy; an unknown strategy is refused.
bool strategyAllowed(const app::RepoViewModel& r, const std::string& strategy) {
  if (strategy == "retry") return r.CanRetryLifecycle;
  if (strategy == "abandon") return r.CanAbandonLifecycle;
  return false;
}

// The repository when its lifecycle operation can take the strategy now.
std::optional<app::RepoViewModel> repairable(const app::ViewModel& v, const std::string& server_id,
                                             const std::string& repo_id, const std::string& strategy) {
  std::optional<app::RepoViewModel> r = repoOf(v, server_id, repo_id);
  // An empty operation id means there is nothing to repair, and the id is needed later to name the
  // operation to the daemon.
  if (!r || r->LifecycleOperationID.empty() || !liveView(v) || !v.HasCap("repo.lifecycle_repair")) return std::nullopt;
  if (!strategyAllowed(*r, strategy)) return std::nullopt;
  return r;
}

// Loading replaces the folder's contents, so the repository must be attached and owned by this
// client's realm, as seen in a live view.
std::optional<app::RepoViewModel> dumpLoadable(const app::ViewModel& v, const std::string& server_id,
                                               const std::string& repo_id) {
  std::optional<app::RepoViewModel> r = repoOf(v, server_id, repo_id);
  if (!r || !r->Attached || !liveView(v) || !ownedHere(v, *r)) return std::nullopt;
  return r;
}

}  // namespace

// The tray and settings handlers differ just in where the ids come from; both retries end in the
// same call.
void Controller::onRetryLifecycle(const base::Context& ctx, const tray::Intent& intent) {
  startRepairRepositoryLifecycle(ctx, intent.ServerID, intent.RepoID, "retry");
}

void Controller::settingsRetryLifecycle(const base::Context& ctx, const platform::SettingsDialogResult& result) {
  startRepairRepositoryLifecycle(ctx, result.server_id, result.repo_id, "retry");
}

void Controller::settingsAbandonLifecycle(const base::Context& ctx, const platform::SettingsDialogResult& result) {
  startRepairRepositoryLifecycle(ctx, result.server_id, result.repo_id, "abandon");
}

void Controller::settingsLoadDump(const base::Context& ctx, const platform::SettingsDialogResult& result) {
  startLoadDump(ctx, result.server_id, result.repo_id);
}

void Controller::startRepairRepositoryLifecycle(const base::Context& ctx, const std::string& server_id,
                                                const std::string& repo_id, const std::string& strategy) {
  // Incomplete ids or a missing repairer end the request without a message.
  if (server_id.empty() || repo_id.empty() || !cfg_.RepositoryRepairer) return;
  std::string key =
      OperationKey(StartOperation::kRepairRepositoryLifecycle, {.server = server_id, .repository = repo_id});
  if (!beginOperation(key)) return;
  // The strings are captured by value because the caller's references may end before the task
  // runs. The controller is captured as a pointer and must outlive it. The key is copied here,
  // since the task needs it too.
  startTask(ctx, key, [=, this](const base::Context& task) {
    runRepairRepositoryLifecycle(task, key, server_id, repo_id, strategy);
  });
}

void Controller::runRepairRepositoryLifecycle(const base::Context& ctx, const std::string& key,
                                              const std::string& server_id, const std::string& repo_id,
                                              const std::string& strategy) {
  const std::optional<app::RepoViewModel> first = repairable(viewModel(), server_id, repo_id, strategy);
  if (!first) return;
  // Abandoning needs the user's consent, so without a prompter it does not happen; a retry goes
  // ahead without asking.
  if (strategy == "abandon") {
    if (!cfg_.Prompter) return;
    const std::string label = RepositoryLabel(*first);
    const platform::ConfirmRequest ask{
        .presentation_key = "confirm.abandonLocal",
        .presentation_args = {{"name", label}, {"path", first->LocalPath}},
        .title = "Zakończ starą próbę lokalną",
        .text = label + "\n" + first->LocalPath +
                "\n\nTavrel zachowa wszystkie pliki i nie zmieni repozytorium na serwerze. Kopia robocza może zostać "
                "ponownie przyjęta tylko po potwierdzeniu jej tożsamości i dostępności danych. Folder z "
                "niepobranymi plikami innego programu pozostanie odłączony, a repozytorium będzie widoczne jako "
                "zdalne. Ponowne podłączenie wymaga stanu i uprawnień, które na to pozwalają.",
        .confirm_text = "Zakończ próbę",
        .cancel_text = "Anuluj"};
    base::Result<bool> confirmed = cfg_.Prompter->Confirm(ctx, ask);
    // A failed dialog counts as a refusal.
    if (!confirmed || !*confirmed) return;
  }
  const std::optional<app::RepoViewModel> again = repairable(viewModel(), server_id, repo_id, strategy);
  // The same operation must still be waiting. If it was A when the dialog opened and is B on
  // return, the user's answer was about A, so nothing is sent.
  if (!again || again->LifecycleOperationID != first->LifecycleOperationID) return;
  const std::string operation_id = first->LifecycleOperationID;
  base::Result<std::string> state =
      cfg_.RepositoryRepairer->RepairRepositoryLifecycle(ctx, operation_id, server_id, repo_id, strategy);
  if (!state) {
    // Told even when the controller is ending: the daemon may have taken
    // the repair half-way.
    ReportActionError(ctx, key, UIText("feedback.n119", "Nie udało się naprawić lokalnego stanu folderu"),
                      ActionErrorBody(state.error()));
    return;
  }
  const bool abandon = strategy == "abandon";
  // The projection starts after the repairer has succeeded, so a failed repair leaves no expected
  // effect on display.
  const std::string projected =
      StartProjectedAction({.Kind = "repair_repository_lifecycle",
                            .RepoID = repo_id,
                            .ServerID = server_id,
                            .Label = abandon ? UIText("pending.abandon", "Kończenie starej próby")
                                             : UIText("pending.retry", "Ponawianie działania"),
                            .ExpectedLifecycleOperationID = operation_id});
  AwaitProjectedAction(projected);
  // Taken from the second look, so a name changed during the dialog is shown in its new form.
  const std::string label = RepositoryLabel(*again);
  std::string title = UIText("feedback.retry", "Ponowienie działania uruchomione");
  std::string body = label;
  if (abandon) {
    title = UIText("feedback.abandoned", "Stara próba lokalna zakończona");
    // The returned state matters for abandon alone: "attached" tells the user that the working
    // copy was adopted again, and any other value that the folder is not connected.
    body += *state == "attached"
                ? UIText("feedback.adopted", " — istniejąca kopia robocza została ponownie przyjęta")
                : UIText("feedback.chooseAgain", " — folder nie jest podłączony; repozytorium pozostaje na serwerze");
  }
  if (cfg_.Notifier) {
    // The operation key is both id and group, as in the failure report, so both outcomes of one
    // operation carry the same identity.
    base::Status told = cfg_.Notifier->Notify(ctx, {.id = key,
                                                    .group = key,
                                                    .title = std::move(title),
                                                    .body = std::move(body),
                                                    .urgency = std::string(platform::kUrgencyNormal)});
    base::IgnoreError(told, "the folder's row shows the operation");
  }
  if (projected.empty() && cfg_.Refresh) cfg_.Refresh();
}

void Controller::startLoadDump(const base::Context& ctx, const std::string& server_id, const std::string& repo_id) {
  // The prompter is required from the outset, since this operation always asks before replacing
  // contents.
  if (server_id.empty() || repo_id.empty() || !cfg_.RepositoryDumpLoader || !cfg_.Prompter) return;
  std::string key = OperationKey(StartOperation::kLoadDump, {.server = server_id, .repository = repo_id});
  if (!beginOperation(key)) return;
  // The key can be moved because the task does not use it; runLoadDump names its notification
  // after the repository.
  startTask(ctx, std::move(key), [=, this](const base::Context& task) { runLoadDump(task, server_id, repo_id); });
}

void Controller::runLoadDump(const base::Context& ctx, const std::string& server_id, const std::string& repo_id) {
  const std::optional<app::RepoViewModel> first = dumpLoadable(viewModel(), server_id, repo_id);
  if (!first) return;
  // A blank display name would leave the dialog without a title line for the folder, so the id is
  // used instead.
  const std::string name = base::TrimSpace(first->DisplayName).empty() ? first->ID : first->DisplayName;
  const platform::ConfirmRequest ask{
      .presentation_key = "confirm.restoreArchive",
      .presentation_args = {{"name", name}, {"path", first->LocalPath}},
      .title = "Odtwórz z archiwum",
      .text = base::Sprintf("%s\n%s\n\nZawartość tego folderu zostanie zastąpiona danymi z wcześniej skopiowanego "
                            "tam archiwum. Bieżąca zawartość jest odkładana na bok na czas operacji i usuwana "
                            "dopiero po potwierdzonym sukcesie.",
                            name, first->LocalPath),
      .confirm_text = "Odtwórz z archiwum",
      .cancel_text = "Anuluj"};
  base::Result<bool> confirmed = cfg_.Prompter->Confirm(ctx, ask);
  if (!confirmed || !*confirmed) return;
  // The folder may have been detached or the view gone stale during the dialog, so permission is
  // tested again on a fresh view.
  if (!dumpLoadable(viewModel(), server_id, repo_id)) return;
  base::Status started = cfg_.RepositoryDumpLoader->LoadDump(ctx, server_id, repo_id);
  if (!started && !ctx.Err()) return;
  if (!cfg_.Notifier) return;
  // The repository id keeps notifications for different folders apart.
  const std::string group = "repository-load-dump." + repo_id;
  platform::Notification n{.id = group,
                           .group = group,
                           .title = UIText("feedback.n010", "Odtwarzanie z archiwum rozpoczęte"),
                           .body = name,
                           .urgency = std::string(platform::kUrgencyNormal)};
  // Success and failure share one notification: the texts for a started load are filled in first,
  // then overwritten with the error body and critical urgency.
  if (!started) {
    n.title = UIText("feedback.n009", "Nie udało się rozpocząć odtwarzania z archiwum");
    n.body = ActionErrorBody(started.error());
    n.urgency = std::string(platform::kUrgencyCritical);
  }
  base::Status told = cfg_.Notifier->Notify(ctx, n);
  base::IgnoreError(told, "the folder's row shows the operation");
}

}  // namespace tavrel::actions
