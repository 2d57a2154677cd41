// detach.cpp: the ends of a repository's or a server's life on this
// computer: folder detach (the files stay, or go to the trash when chosen),
// the detach of a copy the server already deleted, the delete on the server
// with its two confirmations, and the server detach with its forced drop.
#include <algorithm>

#include "internal/gui/actions/controller.hpp"
#include "internal/gui/actions/sharing_ports.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/unicode.hpp"

namespace tavrel::actions {

namespace {

// The daemon's refusal to move a folder with unpublished changes to the
// trash.
constexpr std::string_view kUnpublishedChanges = "REPO-2013";

// A stale view may show an attachment or a path that no longer holds, so actions that detach or
// delete need a connection and a fresh view.
bool live(const app::ViewModel& v) { return v.Connected && !v.Stale; }

// The pointer leads into v.Repos and is valid only as long as that view is. Callers therefore keep
// the view in a local variable. An unknown id gives null.
const app::RepoViewModel* findRepo(const app::ViewModel& v, const std::string& repo_id) {
  auto it = std::ranges::find(v.Repos, repo_id, &app::RepoViewModel::ID);
  return it == v.Repos.end() ? nullptr : &*it;
}

// Both flags are needed: the server's repository is gone and the files here were kept. Such a copy
// has its own confirmation and cannot be deleted on the server again.
bool orphanOf(const app::RepoViewModel& r) { return r.ServerDeleted && r.LocalCopyPreserved; }

// A name made only of spaces counts as missing and gives the id. Any other name is returned as it
// is, outer spaces included.
std::string nameOf(const app::RepoViewModel& r) {
  return base::TrimSpace(r.DisplayName).empty() ? r.ID : r.DisplayName;
}

bool ownedByCurrentRealm(const app::ViewModel& v, const app::RepoViewModel& r) {
  auto it = std::ranges::find(v.Servers, r.ServerID, &app::ServerViewModel::ID);
  if (it == v.Servers.end()) return false;
  // The realm must be non-empty as well as equal; otherwise a server and a repository that both
  // lack one would count as a match. A read-only role is refused even when the realm matches.
  return !it->RealmID.empty() && it->RealmID == r.OwnerRealmID && it->ClientRole != "ro" && it->CanCreateRepositories;
}

// A required attachment can be neither detached nor deleted from here, since deletable and
// detachable both test it.
bool required(const app::RepoViewModel& r) { return r.AttachmentPolicy == "required"; }

// The gates of a first or second reading: the repository is this server's,
// it can be detached at all, and the view is live.
bool readable(const app::ViewModel& v, const app::RepoViewModel* r, const std::string& server_id, bool deleting) {
  // The null test stands first because the rest reads through r. A repository that is now listed
  // under another server is refused as well.
  if (r == nullptr || r->ServerID != server_id) return false;
  // Deleting does not need a local folder, so this test is skipped for it. A detach needs an
  // attached folder or a preserved copy that the view allows to be detached.
  if (!deleting && !r->Attached && !v.CanDetachDeletedCopy(*r)) return false;
  return live(v);
}

bool deletable(const app::ViewModel& v, const app::RepoViewModel& r) {
  return r.Purpose.empty() && !required(r) && v.CanDeleteRepository() && ownedByCurrentRealm(v, r);
}

bool detachable(const app::ViewModel& v, const app::RepoViewModel& r) {
  return !required(r) && v.CanDetachRepository();
}

// Used for keep_only requests. The path must equal, character for character, the one the request
// was made for, so a repository that has moved since then is left alone.
bool explorerDetachable(const app::RepoViewModel& r, const std::string& expected_path) {
  return !r.Sparse && r.Purpose.empty() && r.LocalPath == expected_path;
}

// A prompt that failed counts as a refusal, so an error in the dialog cannot start a detach or a
// delete.
bool confirmed(const base::Result<bool>& answer) { return answer.has_value() && *answer; }

}  // namespace

// An unknown server and one with a blank name both come back as the id, so messages have something
// to show in either case.
std::string ServerDisplayName(const app::ViewModel& view, const std::string& server_id) {
  for (const app::ServerViewModel& server : view.Servers) {
    if (server.ID == server_id && !base::TrimSpace(server.DisplayName).empty()) return server.DisplayName;
  }
  return server_id;
}

// Repository detach and delete.

void Controller::onDetachRepository(const base::Context& ctx, const tray::Intent& intent) {
  // The two flags are deleting and keep_only. With both false the user may be offered a choice
  // between keeping the folder and moving it to the trash.
  startDetachRepositoryMode(ctx, intent.ServerID, intent.RepoID, false, false, "");
}

void Controller::onDeleteRepository(const base::Context& ctx, const tray::Intent& intent) {
  startDetachRepositoryMode(ctx, intent.ServerID, intent.RepoID, true, false, "");
}

void Controller::settingsDetachFolder(const base::Context& ctx, const platform::SettingsDialogResult& result) {
  startDetachRepositoryMode(ctx, result.server_id, result.repo_id, false, false, "");
}

void Controller::settingsDeleteRepository(const base::Context& ctx, const platform::SettingsDialogResult& result) {
  startDetachRepositoryMode(ctx, result.server_id, result.repo_id, true, false, "");
}

// Entry point shared by the tray and the settings dialog, for detach and delete alike. It starts a
// task and returns; the prompts and the daemon call happen in runDetachRepository.
void Controller::startDetachRepositoryMode(const base::Context& ctx, const std::string& server_id,
                                           const std::string& repo_id, bool delete_repository, bool keep_only,
                                           const std::string& expected_path) {
  // Without both ids, a detacher and a prompter, the request is dropped without a message.
  if (server_id.empty() || repo_id.empty() || !cfg_.RepositoryDetacher || !cfg_.Prompter) return;
  // The key is built from the server and the repository and leaves the mode out. A delete is thus
  // turned away while a detach of the same repository is running, and the other way round.
  std::string key = OperationKey(StartOperation::kDetachRepositoryMode, {.server = server_id, .repository = repo_id});
  if (!beginOperation(key)) return;
  // Capturing by value copies the strings behind the reference parameters, which the task needs
  // after this method has returned.
  startTask(ctx, std::move(key), [=, this](const base::Context& task) {
    runDetachRepository(task, {.server_id = server_id,
                               .repo_id = repo_id,
                               .deleting = delete_repository,
                               .keep_only = keep_only,
                               .expected_path = expected_path});
  });
}

// Chooses the dialog for the request and answers whether the user agreed. *delete_local is cleared
// at the start and can become true only through chooseDetachMode, so a delete, an orphan or a
// keep_only request goes on with false.
bool Controller::confirmDetachMode(const base::Context& ctx, const DetachRequest& req, const app::ViewModel& view,
                                   const app::RepoViewModel& repo, bool* delete_local) {
  const std::string name = nameOf(repo);
  *delete_local = false;
  if (req.deleting) {
    // Rights are tested before any dialog opens, so the user is not asked about something that
    // would then be refused.
    if (!deletable(view, repo)) return false;
    return confirmDelete(ctx, name, repo);
  }
  if (!detachable(view, repo)) return false;
  // Tested before keep_only and the choice: an orphan gets its own text, which promises that the
  // files stay, and no option to remove them.
  if (orphanOf(repo)) {
    const platform::ConfirmRequest orphan{
        .presentation_key = "confirm.detachOrphan",
        .presentation_args = {{"name", name}, {"path", repo.LocalPath}},
        .title = "Odłącz lokalną projekcję",
        .text = base::Sprintf("%s\n%s\n\nRepozytorium zostało już usunięte na serwerze. Sprzątanie .svn i .tavrel "
                              "zostało zakończone. Wpis i jego ostrzeżenie znikną z tego klienta. Folder oraz "
                              "wszystkie zachowane pliki pozostaną na dysku, również niewysłana zawartość. Nie "
                              "zostanie wykonana żadna operacja na serwerze.",
                              name, repo.LocalPath),
        .confirm_text = "Odłącz folder",
        .cancel_text = "Anuluj"};
    return confirmed(cfg_.Prompter->Confirm(ctx, orphan));
  }
  if (req.keep_only) return confirmExplorerDetach(ctx, name, repo.LocalPath);
  return chooseDetachMode(ctx, name, repo.LocalPath, delete_local);
}

// Asks twice, and both answers must be yes. The first text depends on whether a local folder is
// attached, as only then is there a folder to be detached and a path to name.
bool Controller::confirmDelete(const base::Context& ctx, const std::string& name, const app::RepoViewModel& repo) {
  const std::string body =
      repo.Attached ? base::Sprintf(
                          "Repozytorium zostanie usunięte z serwera, a folder lokalny odłączony. Dane lokalne w %s "
                          "pozostaną, ale synchronizacja i historia serwerowa przestaną być dostępne.",
                          repo.LocalPath)
                    : std::string(
                          "Repozytorium zostanie usunięte z serwera. Nie ma przypiętego lokalnego folderu. Historia "
                          "serwerowa przestanie być dostępna.");
  const platform::ConfirmRequest first{
      .presentation_key = repo.Attached ? "confirm.deleteAttached" : "confirm.deleteRemote",
      .presentation_args = {{"name", name}, {"path", repo.LocalPath}},
      .title = "Usuń repozytorium",
      .text = name + "\n\n" + body,
      .confirm_text = "Przejdź dalej",
      .cancel_text = "Anuluj"};
  // A refusal or a failed prompt here ends the matter, and the final question is not shown.
  if (!confirmed(cfg_.Prompter->Confirm(ctx, first))) return false;
  const platform::ConfirmRequest final_request{
      .presentation_key = "confirm.deleteFinal",
      .presentation_args = {{"name", name}},
      .title = "Ostateczne potwierdzenie",
      .text =
          "To jest operacja destrukcyjna. Serwer zastosuje skonfigurowaną retencję; w trybie panic (retencja 0 "
          "dni) nie pozostanie żadna kopia do odzyskania.\n\nCzy na pewno trwale usunąć repozytorium „" +
          name + "”?",
      .confirm_text = "Usuń repozytorium",
      .cancel_text = "Nie usuwaj"};
  return confirmed(cfg_.Prompter->Confirm(ctx, final_request));
}

// Offers to remove the folder as well when both ports support it; otherwise it asks a plain
// question about a detach that keeps the files. True means go ahead, and *delete_local says which
// way.
bool Controller::chooseDetachMode(const base::Context& ctx, const std::string& name, const std::string& path,
                                  bool* delete_local) {
  *delete_local = false;
  // ChoicePrompter and LocalFolderDetacher are optional extras of the configured ports, found by a
  // cast. If either is missing, the offer to delete could not be shown or carried out, so both are
  // required below.
  auto* chooser = dynamic_cast<platform::ChoicePrompter*>(cfg_.Prompter.get());
  const bool can_delete_local = dynamic_cast<LocalFolderDetacher*>(cfg_.RepositoryDetacher.get()) != nullptr;
  if (chooser != nullptr && can_delete_local) {
    const platform::ChoiceRequest choice{
        .presentation_key = "select.detachFolder",
        .presentation_args = {{"name", name}, {"path", path}},
        .title = "Odłącz folder od Tavrel",
        .text = base::Sprintf(
            "%s\n%s\n\nSynchronizacja tego folderu zostanie zatrzymana. Metadane .svn i .tavrel oraz ikona Tavrel "
            "zostaną usunięte. Usunięty folder trafi do Kosza.\n\nJeśli to punkt zaczepienia w Eksploratorze, "
            "zachowane zostaną tylko pliki już pobrane. Niepobrane pozycje znikną z lokalnego folderu. Niczego nie "
            "pobierzemy ani nie usuniemy z serwera.",
            name, path),
        .options = {{.value = "keep", .label = "Zachowaj lokalny folder"},
                    {.value = "delete", .label = "Usuń również lokalny folder"}},
        .default_value = "keep",
        .confirm_text = "Odłącz folder",
        .cancel_text = "Anuluj"};
    base::Result<platform::ChoiceResult> chosen = chooser->ChooseOne(ctx, choice);
    // A failed dialog and one closed without a choice both cancel the detach. After that only the
    // exact value "delete" removes the folder; any other keeps it, as does the preselected option.
    if (!chosen || !chosen->chosen) return false;
    *delete_local = chosen->value == "delete";
    return true;
  }
  const platform::ConfirmRequest plain{
      .presentation_key = "confirm.detachFolder",
      .presentation_args = {{"name", name}, {"path", path}},
      .title = "Odłącz folder od Tavrel",
      .text = base::Sprintf(
          "%s\n%s\n\nSynchronizacja tego folderu zostanie zatrzymana. Pliki użytkownika pozostaną na dysku. "
          "Niewysłane dane pozostaną wyłącznie lokalnie. Metadane .svn i .tavrel oraz ikona Tavrel zostaną "
          "usunięte.\n\nJeśli to punkt zaczepienia w Eksploratorze, zachowane zostaną tylko pliki już pobrane. "
          "Niepobrane pozycje znikną z lokalnego folderu. Niczego nie pobierzemy ani nie usuniemy z serwera.",
          name, path),
      .confirm_text = "Odłącz folder",
      .cancel_text = "Anuluj"};
  return confirmed(cfg_.Prompter->Confirm(ctx, plain));
}

// Confirmation for keep_only requests. Its text says that all files stay, which holds because this
// path leaves delete_local false.
bool Controller::confirmExplorerDetach(const base::Context& ctx, const std::string& name, const std::string& path) {
  const platform::ConfirmRequest request{
      .presentation_key = "explorer.detach",
      .presentation_args = {{"name", name}, {"path", path}},
      .title = UIText("explorer.detach.title", "Odłącz folder od Tavrel"),
      .text = name + "\n" + path + "\n\n" +
              UIText("explorer.detach.text",
                     "Synchronizacja zostanie zatrzymana. Wszystkie pliki pozostaną na dysku, także nieopublikowane "
                     "zmiany. Repozytorium i historia na serwerze pozostaną bez zmian. Usunięte zostaną tylko "
                     "lokalne metadane .svn i .tavrel oraz ikona Tavrel."),
      .confirm_text = UIText("explorer.detach.confirm", "Odłącz folder"),
      .cancel_text = UIText("action.cancel", "Anuluj")};
  return confirmed(cfg_.Prompter->Confirm(ctx, request));
}

// The first value tells whether the user backed out at the second question; the status counts only
// when it is false. The folder is first tried without discarding anything, so unpublished changes
// are given up only after an explicit yes.
std::pair<bool, base::Status> Controller::detachDeletingLocal(const base::Context& ctx, const std::string& server_id,
                                                              const std::string& repo_id, const std::string& name) {
  // Precondition: the detacher implements LocalFolderDetacher. The caller comes here only with
  // delete_local set, which chooseDetachMode does after making the same cast and finding it
  // non-null.
  auto* local = dynamic_cast<LocalFolderDetacher*>(cfg_.RepositoryDetacher.get());
  base::Status first = local->DetachRepositoryDeletingLocal(ctx, server_id, repo_id, false);
  // Success and every error except the refusal over unpublished changes go back as they are. With
  // REPO-2013 the user is asked, and a yes repeats the call with true as its last argument.
  if (first || ErrorCode(first.error()) != kUnpublishedChanges) return {false, first};
  const platform::ConfirmRequest discard{
      .presentation_key = "confirm.detachUnpublished",
      .presentation_args = {{"name", name}},
      .title = "Nieopublikowane zmiany",
      .text = name +
              "\n\nMasz lokalne nieopublikowane zmiany. Czy chcesz usunąć folder bez ich publikacji? Folder trafi "
              "do Kosza razem z tymi zmianami.",
      .confirm_text = "Usuń bez publikacji",
      .cancel_text = "Anuluj"};
  if (!confirmed(cfg_.Prompter->Confirm(ctx, discard))) return {true, base::Ok()};
  return {false, local->DetachRepositoryDeletingLocal(ctx, server_id, repo_id, true)};
}

// Repeats the gates on a new view, because a dialog can stay open for long while the daemon goes
// on reporting changes. What the user agreed to must still be what is there.
bool Controller::stillDetachable(const DetachRequest& req, const app::RepoViewModel& first) const {
  const app::ViewModel view = viewModel();
  const app::RepoViewModel* again = findRepo(view, req.repo_id);
  if (!readable(view, again, req.server_id, req.deleting)) return false;
  // The dialog's text depended on these two facts. If the folder was confirmed at one path and is
  // now at another, or has become an orphan meanwhile, the answer no longer fits and the action
  // ends.
  if (orphanOf(*again) != orphanOf(first) || again->LocalPath != first.LocalPath) return false;
  if (req.keep_only && !explorerDetachable(*again, req.expected_path)) return false;
  return req.deleting ? deletable(view, *again) : detachable(view, *again);
}

// Runs as a task: read the view, ask, read again, show the action as pending, call the daemon,
// then report. Each gate that fails before the daemon call ends it without a message.
void Controller::runDetachRepository(const base::Context& ctx, const DetachRequest& req) {
  const app::ViewModel view = viewModel();
  const app::RepoViewModel* found = findRepo(view, req.repo_id);
  if (!readable(view, found, req.server_id, req.deleting)) return;
  // The state the user is asked about, kept so that stillDetachable can compare the later view
  // with it.
  const app::RepoViewModel repo = *found;
  const bool orphan = orphanOf(repo);
  // The server has already deleted this repository, so there is nothing left to delete there; an
  // orphan can only be detached.
  if (req.deleting && orphan) return;
  if (req.keep_only && !explorerDetachable(repo, req.expected_path)) return;
  bool delete_local = false;
  if (!confirmDetachMode(ctx, req, view, repo, &delete_local)) return;
  if (!stillDetachable(req, repo)) return;

  const std::string name = nameOf(repo);
  // Exactly one of the three expectations is true. Deleting expects the repository to be gone, an
  // orphan expects its local entry to be dismissed, and an ordinary detach expects the folder to
  // be detached. A deleting orphan has already been turned away above.
  const std::string projected =
      StartProjectedAction({.Kind = req.deleting ? "delete_repository" : "detach_repository",
                            .RepoID = req.repo_id,
                            .ServerID = req.server_id,
                            .Label = req.deleting ? UIText("pending.delete", "Usuwanie repozytorium")
                                                  : UIText("pending.detach", "Odłączanie folderu"),
                            .ExpectedRepoDetached = !req.deleting && !orphan,
                            .ExpectedRepoDeleted = req.deleting,
                            .ExpectedLocalProjectionDismissed = orphan});
  base::Status done = base::Ok();
  if (delete_local) {
    auto [cancelled, result] = detachDeletingLocal(ctx, req.server_id, req.repo_id, name);
    // Backing out at the question about unpublished changes is not an error, so the pending entry
    // is removed and no notice is sent.
    if (cancelled) return FinishProjectedAction(projected);
    done = std::move(result);
  } else {
    // One daemon call covers an ordinary detach, an orphan and a delete; the last argument tells a
    // delete from the others.
    done = cfg_.RepositoryDetacher->DetachRepository(ctx, req.server_id, req.repo_id, req.deleting);
  }
  const std::string group = "repository-detach." + req.repo_id;
  if (!done) {
    // The expected outcome will not come, so the pending entry is ended first, even when no notice
    // follows.
    FinishProjectedAction(projected);
    // ctx.Err() is in error once the task's context has been cancelled. The call then failed
    // because the work was stopped, which is not worth a critical notice.
    if (!ctx.Err() || !cfg_.Notifier) return;
    base::Status told = cfg_.Notifier->Notify(ctx, {.id = group,
                                                    .group = group,
                                                    .title = UIText("feedback.n008", "Działanie wymaga dokończenia"),
                                                    .body = ActionErrorBody(done.error()),
                                                    .urgency = std::string(platform::kUrgencyCritical)});
    base::IgnoreError(told, "the folder's row still shows it attached");
    return;
  }
  // The entry is not finished here: the daemon has agreed, but the view may still show the old
  // state. It is handed over to wait for the outcome expected above.
  AwaitProjectedAction(projected);
  if (!cfg_.Notifier) return;
  // Deleting is tested first, then the move to the trash; what remains is a detach that kept the
  // files.
  std::string title = req.deleting ? UIText("feedback.deleted", "Repozytorium trwale odłączone")
                      : delete_local
                          ? UIText("feedback.detachedDeleted", "Folder odłączony od Tavrel i przeniesiony do Kosza")
                          : UIText("feedback.detached", "Folder odłączony od Tavrel");
  base::Status told = cfg_.Notifier->Notify(ctx, {.id = group,
                                                  .group = group,
                                                  .title = std::move(title),
                                                  .body = name,
                                                  .urgency = std::string(platform::kUrgencyNormal)});
  base::IgnoreError(told, "the folder's row shows the outcome");
}

// Server detach.

void Controller::onDetachServer(const base::Context& ctx, const tray::Intent& intent) {
  startDetachServer(ctx, intent.ServerID);
}

void Controller::settingsDetachServer(const base::Context& ctx, const platform::SettingsDialogResult& result) {
  startDetachServer(ctx, result.server_id);
}

void Controller::startDetachServer(const base::Context& ctx, const std::string& server_id) {
  if (server_id.empty() || !cfg_.ServerDetacher || !cfg_.Prompter) return;
  // One detach per server at a time; a second request for the same server is dropped while the
  // first runs.
  std::string key = OperationKey(StartOperation::kDetachServer, {.server = server_id});
  if (!beginOperation(key)) return;
  startTask(ctx, std::move(key), [=, this](const base::Context& task) { runDetachServer(task, server_id); });
}

void Controller::runDetachServer(const base::Context& ctx, const std::string& server_id) {
  const app::ViewModel view = viewModel();
  if (!view.CanDetachServer()) return;
  const platform::ConfirmRequest ask{
      .presentation_key = "dialog.detachServer",
      .presentation_args = {},
      .title = "Odłącz serwer od Tavrel",
      .text =
          "Wszystkie lokalne foldery tego serwera zostaną odłączone; pliki pozostaną na dysku. Serwer unieważni "
          "klucz tej instalacji, a lokalny profil z credentialami zostanie usunięty.",
      .confirm_text = "Odłącz serwer",
      .cancel_text = "Anuluj"};
  if (!confirmed(cfg_.Prompter->Confirm(ctx, ask))) return;
  // Taken from the view read before the detach, as the server may be missing from a later one.
  const std::string name = ServerDisplayName(view, server_id);
  base::Status done = base::Ok();
  {
    // Closed right after the call, on success and on failure alike, so that the progress is gone
    // before the forced-drop dialog or a notice appears.
    const platform::CloseProgress close = ShowProgressKey(
        ctx, "progress.detachServer", {{"name", name}}, "Odłączanie serwera",
        "„" + name +
            "” — czekam na potwierdzenie serwera. Gdy serwer nie odpowiada, potrwa to do upływu limitu czasu; Tavrel "
            "pracuje dalej także w tle.");
    done = cfg_.ServerDetacher->DetachServer(ctx, server_id);
    close();
  }
  const std::string group = "server-detach." + server_id;
  if (!done) {
    // A cancelled task ends quietly: no offer to force the drop and no error notice.
    if (!ctx.Err()) return;
    // True means that the offer has dealt with the failure, even if the user declined it. Only
    // when no offer could be made does the plain error notice below follow.
    if (offerForceDropServer(ctx, server_id, done.error())) return;
    ReportActionError(ctx, group, UIText("feedback.n005", "Nie udało się odłączyć serwera"),
                      ActionErrorBody(done.error()));
    return;
  }
  if (cfg_.Notifier) {
    base::Status told = cfg_.Notifier->Notify(ctx, {.id = group,
                                                    .group = group,
                                                    .title = UIText("feedback.n006", "Serwer odłączony od Tavrel"),
                                                    .body = UIText("feedback.n007", "Lokalne dane pozostały na dysku"),
                                                    .urgency = std::string(platform::kUrgencyNormal)});
    base::IgnoreError(told, "the server's panel goes with the refresh");
  }
  // Stands outside the notifier's block, so the view is refreshed after a successful detach even
  // when no notices are configured.
  if (cfg_.Refresh) cfg_.Refresh();
}

// Second way out when the server did not confirm: drop it on this computer alone. Returns false if
// no offer was made, and true once the dialog has been shown, whatever came of it.
bool Controller::offerForceDropServer(const base::Context& ctx, const std::string& server_id,
                                      const base::Error& cause) {
  // Dropping by force is an optional extra of the detacher; without it the caller reports the
  // original error.
  auto* dropper = dynamic_cast<ServerForceDropper*>(cfg_.ServerDetacher.get());
  if (dropper == nullptr) return false;
  // Reads the view again, since the failed detach may have taken long enough for it to change.
  if (!viewModel().CanForceDropServer()) return false;
  const std::string reason = ActionErrorBody(cause);
  const platform::ConfirmRequest offer{
      .presentation_key = "dialog.forceDropServer",
      .presentation_args = {{"reason", reason}},
      .title = "Serwer nie potwierdził odłączenia",
      .text = "Powód: " + reason +
              "\n\nMożesz usunąć ten serwer tylko z tego komputera. Lokalne foldery zostaną odłączone, a pliki "
              "pozostaną na dysku. Klucz tej instalacji pozostanie ważny na serwerze, dopóki nie odwoła go "
              "administrator.",
      .confirm_text = "Usuń z tego komputera",
      .cancel_text = "Anuluj"};
  // The dialog has already shown the reason for the failure, so declining returns true and spares
  // the user a second message about it.
  if (!confirmed(cfg_.Prompter->Confirm(ctx, offer))) return true;
  const std::string name = ServerDisplayName(viewModel(), server_id);
  base::Status dropped = base::Ok();
  {
    const platform::CloseProgress close =
        ShowProgressKey(ctx, "progress.forceDropServer", {{"name", name}}, "Usuwanie serwera z tego komputera",
                        "„" + name + "” — odłączam lokalne foldery; pliki zostają na dysku.");
    dropped = dropper->ForceDropServer(ctx, server_id);
    close();
  }
  // The same id as in runDetachServer, so the notices for both ways of detaching a server belong
  // to one group.
  const std::string group = "server-detach." + server_id;
  if (!dropped) {
    // Cancelled while dropping: nothing is reported here, and true keeps the caller from reporting
    // the earlier error.
    if (!ctx.Err()) return true;
    // This failure has its own title and its own reason, and returning true afterwards keeps the
    // caller from adding a notice about the first one.
    ReportActionError(ctx, group, UIText("feedback.n134", "Nie udało się usunąć serwera z tego komputera"),
                      ActionErrorBody(dropped.error()));
    return true;
  }
  if (cfg_.Notifier) {
    base::Status told = cfg_.Notifier->Notify(
        ctx, {.id = group,
              .group = group,
              .title = UIText("feedback.n135", "Serwer usunięty z tego komputera"),
              .body = UIText("feedback.n136", "Lokalne dane pozostały na dysku; klucz na serwerze nie został odwołany"),
              .urgency = std::string(platform::kUrgencyNormal)});
    base::IgnoreError(told, "the server's panel goes with the refresh");
  }
  // The server has gone from this computer, so the view is refreshed with or without a notifier.
  if (cfg_.Refresh) cfg_.Refresh();
  return true;
}

}  // namespace tavrel::actions
