// create.cpp: a local folder becomes a new repository on one of the user's
// servers: the folder, its name and content are asked for, the daemon's
// creation is followed until the folder is attached, and the outcome told.
#include <sys/stat.h>

#include <filesystem>

#include "internal/gui/actions/controller.hpp"
#include "internal/gui/actions/folders.hpp"
#include "internal/gui/actions/follow_up.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/scope_exit.hpp"
#include "pkg/base/unicode.hpp"

namespace tavrel::actions {

namespace {

// Used as both id and group by repositoryCreationFailure, so failures share one id whichever
// server was meant, while followed creations use creationGroup, one id per server.
constexpr std::string_view kFailureGroup = "repository-create";
// Looked for twice: before the archive choice is offered and again just before the request,
// because the view can change while dialogs are open.
constexpr std::string_view kArchiveCapability = "repo.create_archive";

// For server id "s1" this gives "repository-create.s1". The notices about the start and the
// outcome of a creation on that server both carry it.
std::string creationGroup(const std::string& server_id) { return "repository-create." + server_id; }

// A folder that does not exist counts as empty; one that cannot be listed
// for any other reason does not.
bool folderEmpty(const std::string& path) {
  // The error_code overload reports a missing or unreadable folder through ec instead of throwing,
  // so the two cases can be told apart below.
  std::error_code ec;
  std::filesystem::directory_iterator it(path, ec);
  if (ec) return ec == std::errc::no_such_file_or_directory;
  // An iterator that equals the end iterator right after opening has found no entry. A single
  // hidden file is enough to make the folder count as not empty.
  return it == std::filesystem::directory_iterator();
}

// Expects a path without a trailing slash: "/home/u/proj" gives "proj", but "/home/u/proj/" would
// give an empty string, since filename() returns what follows the last separator.
std::string lastNameOf(const std::string& cleaned) { return std::filesystem::path(cleaned).filename().string(); }

}  // namespace

// What one creation has settled so far. The steps of createRepository fill it in order (folder,
// name, archive) and later steps rely on earlier ones. The task's closure holds it through a
// shared pointer, so it outlives the call that started the task.
struct Controller::CreationPlan {
  std::string server_id;
  std::string selected;  // the caller's folder; empty when the user picks
  std::string key;
  // True while this task still has to end the key. It is cleared once the key is ended at
  // acceptance, so the task's exit guard does not end it a second time.
  bool key_open = true;
  // Kept beside the canonical form so that creationFolderStill can resolve the same input again
  // and compare the result with the confirmed folder.
  std::string picked;  // as given or picked
  std::string folder;  // canonical
  std::string name;
  // Empty means a plain creation. A value switches the confirmation text, the capability check and
  // the daemon request to the archive form.
  std::string archive;
};

// The empty path makes chooseCreationFolder open the folder picker.
void Controller::onCreateRepository(const base::Context& ctx, const tray::Intent& intent) {
  startCreateRepositoryAt(ctx, intent.ServerID, {});
}

void Controller::settingsAddFolder(const base::Context& ctx, const platform::SettingsDialogResult& result) {
  startCreateRepositoryAt(ctx, result.server_id, {});
}

void Controller::startCreateRepositoryAt(const base::Context& ctx, const std::string& server_id,
                                         const std::string& selected_path) {
  // Without these three nothing can be asked or requested. The file picker and the notifier are
  // not required: lacking the first skips the archive choice, lacking the second drops the
  // notices.
  if (server_id.empty() || !cfg_.FolderPicker || !cfg_.Prompter || !cfg_.RepositoryCreator) return;
  // The key is built from the server and not the folder, so creations compete per server, even
  // when they concern different folders.
  std::string key = OperationKey(StartOperation::kCreateRepositoryAt, {.server = server_id});
  if (!beginOperation(key)) return;
  // The key ends at the daemon's acceptance, so the task ends it itself.
  auto plan = std::make_shared<CreationPlan>(
      CreationPlan{.server_id = server_id, .selected = selected_path, .key = std::move(key)});
  startTask(ctx, {}, [this, plan](const base::Context& task) {
    // Covers each early return in createRepository, such as a cancelled dialog or a refused
    // folder. Without it the key would stay taken and later creations on this server would be
    // turned away.
    const base::ScopeExit end_key([&] {
      if (plan->key_open) endOperation(plan->key);
    });
    createRepository(task, *plan);
  });
}

// True only for a connected, fresh view that lists the server as attached and able to offer
// creation; an unknown id gives false. createRepository asks before the first dialog and again
// after the last one.
bool Controller::creationGate(const std::string& server_id) const {
  // One copy of the view serves all the tests, so the connection and the server entry are judged
  // from the same state.
  const app::ViewModel view = viewModel();
  if (!view.Connected || view.Stale) return false;
  for (const app::ServerViewModel& server : view.Servers) {
    if (server.ID == server_id) return !server.Detached && server.CanOfferRepositoryCreation();
  }
  return false;
}

namespace {

// The words of a refused folder, after the folder and a dash.
std::pair<std::string_view, std::string_view> refusalText(FolderRefusal why) {
  // Each pair is a text key and its fallback for UIText. There is no default branch, so a compiler
  // that warns about switches can point out a new enumerator left without words.
  switch (why) {
    // Falls through to the empty pair. Both callers ask for words only when there is a refusal, so
    // the empty pair is not shown.
    case FolderRefusal::kNone: break;
    case FolderRefusal::kNotCanonical:
      return {"create.folderUnresolved", "folder nie istnieje albo nie jest zwykłym folderem"};
    case FolderRefusal::kVolumeRoot:
      return {"create.folderVolumeRoot", "korzeń woluminu nie może być folderem repozytorium"};
    case FolderRefusal::kHoldsSvn: return {"create.folderWorkingCopy", "folder jest już kopią roboczą Subversion"};
    case FolderRefusal::kInRepository:
      return {"create.folderOverlaps", "folder leży w folderze innego repozytorium albo go zawiera"};
    case FolderRefusal::kUnportableName:
      return {"create.folderName", "nazwa folderu nie jest dozwolona na każdym komputerze"};
  }
  return {};
}

}  // namespace

// The folder the daemon is asked to use: canonical, and refused when it
// cannot hold a repository; the user's pick is told why.
bool Controller::chooseCreationFolder(const base::Context& task, CreationPlan& plan) {
  std::string path = plan.selected;
  if (path.empty()) {
    base::Result<platform::PickFolderResult> picked = cfg_.FolderPicker->PickFolder(
        task, {.title = UIText("picker.create", "Wybierz folder dla nowego repozytorium Tavrel"), .initial_dir = {}});
    // An error from the picker is reported, while a cancelled or blank pick below ends the action
    // without a word.
    if (!picked) {
      repositoryCreationFailure(task, picked.error());
      return false;
    }
    if (picked->cancelled || base::TrimSpace(picked->path).empty()) return false;
    path = std::string(base::TrimSpace(picked->path));
  }
  std::optional<std::string> canonical = CanonicalFolder(path);
  // The canonical path is dereferenced only when it exists; a failed resolution becomes
  // kNotCanonical. Past the refusal branch, canonical is therefore known to hold a value.
  const FolderRefusal why =
      canonical ? RefuseNewRepositoryFolder(*canonical, viewModel()) : FolderRefusal::kNotCanonical;
  if (why != FolderRefusal::kNone) {
    // A folder handed in by the caller gets the general dialog on when the action is available; a
    // folder picked here gets a notification with the exact reason.
    if (!plan.selected.empty()) {
      showCreationUnavailable(task, path);
    } else {
      const auto [key, fallback] = refusalText(why);
      repositoryCreationFailure(task, base::Error::New(path + " — " + UIText(key, fallback)));
    }
    return false;
  }
  plan.picked = path;
  plan.folder = *canonical;
  return true;
}

void Controller::showCreationUnavailable(const base::Context& task, const std::string& path) const {
  if (!cfg_.Prompter) return;
  base::Status shown = cfg_.Prompter->ShowInfo(
      task, {.presentation_key = "explorer.unavailable",
             .presentation_args = {{"path", path}},
             .title = UIText("explorer.unavailable.title", "Działanie jest niedostępne"),
             .text = path + "\n" +
                     UIText("explorer.unavailable.text",
                            "Wybierz zwykły folder do dodania albo dokładny korzeń podłączonego folderu do odłączenia. "
                            "Punkty zaczepienia obsługuj w Tavrel. Aplikacja musi mieć aktualny stan demona i "
                            "odpowiednie uprawnienia.")});
  base::IgnoreError(shown, "the user has nothing else to be told");
}

// Empty or from an archive, when the folder is empty and everything needed
// for the choice is there; false ends the action.
bool Controller::chooseCreationContent(const base::Context& task, CreationPlan& plan) {
  // Archive support and choice dialogs are optional interfaces of the configured objects. The cast
  // gives null where one is not implemented, and the plain creation is then used.
  auto* from_archive = dynamic_cast<RepositoryArchiveCreator*>(cfg_.RepositoryCreator.get());
  auto* chooser = dynamic_cast<platform::ChoicePrompter*>(cfg_.Prompter.get());
  // Any missing condition returns true with plan.archive still empty, so the flow goes on to a
  // plain creation without asking. A folder that already holds one file, for example, never brings
  // up the question.
  if (!folderEmpty(plan.folder) || from_archive == nullptr || chooser == nullptr || !cfg_.Picker ||
      !followup::Advertises(viewModel(), kArchiveCapability)) {
    return true;
  }
  base::Result<platform::ChoiceResult> chosen = chooser->ChooseOne(
      task, {.presentation_key = "select.createArchive",
             .presentation_args = {},
             .title = "Zawartość nowego repozytorium",
             .text = "Folder jest pusty. Utworzyć puste repozytorium czy odtworzyć projekt i historię z archiwum SVN?",
             .options = {{.value = "empty", .label = "Puste repozytorium"},
                         {.value = "archive", .label = "Odtwórz z archiwum SVN"}},
             .default_value = "empty",
             .confirm_text = "Dalej",
             .cancel_text = "Anuluj"});
  if (!chosen) {
    repositoryCreationFailure(task, chosen.error());
    return false;
  }
  // Dismissing the dialog ends the action; it does not fall back to the default value "empty".
  if (!chosen->chosen) return false;
  if (chosen->value == "empty") return true;
  // An unexpected value stops here instead of being taken for one of the two known choices.
  if (chosen->value != "archive") return false;
  // For "/home/u/new" the picker opens in "/home/u", next to the new folder, since the archive is
  // asked for from outside it.
  const std::string parent = std::filesystem::path(plan.folder).parent_path().string();
  base::Result<platform::PickFilesResult> files =
      cfg_.Picker->PickFiles(task, {.title = UIText("picker.archive", "Wybierz archiwum SVN spoza nowego folderu"),
                                    .root = {},
                                    .initial_dir = parent,
                                    .allow_multiple = false,
                                    .allow_outside_root = true});
  if (!files) {
    repositoryCreationFailure(task, files.error());
    return false;
  }
  if (files->cancelled || files->paths.empty()) return false;
  // Checked even though multiple selection is switched off in the request, so the choice of
  // archive does not depend on the picker honouring that option.
  if (files->paths.size() > 1) {
    repositoryCreationFailure(task, base::Error::New("wybierz jedno archiwum SVN"));
    return false;
  }
  plan.archive = files->paths.front();
  return true;
}

// Runs after the name and content are settled, because it shows them all. False means either
// declined or failed; only a failure is reported.
bool Controller::confirmCreation(const base::Context& task, CreationPlan& plan) {
  const bool archive = !plan.archive.empty();
  const std::string text =
      archive ? base::Sprintf(
                    "Serwer: %s\nNazwa: %s\nFolder: %s\nArchiwum: %s\n\nUtworzyć nowe repozytorium z treścią "
                    "i historią archiwum? Plik źródłowy pozostanie bez zmian. Synchronizacja ruszy po "
                    "zakończeniu importu.",
                    plan.server_id, plan.name, plan.folder, plan.archive)
              : base::Sprintf(
                    "Serwer: %s\nNazwa: %s\nFolder: %s\nDostęp: odczyt i zapis\n\nUtworzyć repozytorium i "
                    "rozpocząć synchronizację?",
                    plan.server_id, plan.name, plan.folder);
  // The archive argument is passed for both presentation keys and is an empty string for a plain
  // creation.
  base::Result<bool> confirmed = cfg_.Prompter->Confirm(
      task, {.presentation_key = archive ? "dialog.createArchive" : "dialog.createRepository",
             .presentation_args =
                 {{"server", plan.server_id}, {"name", plan.name}, {"path", plan.folder}, {"archive", plan.archive}},
             .title = "Utwórz repozytorium Tavrel",
             .text = text,
             .confirm_text = "Utwórz",
             .cancel_text = "Anuluj"});
  if (!confirmed) {
    repositoryCreationFailure(task, confirmed.error());
    return false;
  }
  return *confirmed;
}

// Before the request the folder is resolved again: a folder swapped for a
// link since the confirmation, or one that has become unacceptable, is not
// handed to the daemon.
bool Controller::creationFolderStill(const base::Context& task, const CreationPlan& plan) {
  // Resolves the path as first given, not the stored canonical one, so that a change in where it
  // leads shows up.
  std::optional<std::string> canonical = CanonicalFolder(plan.picked);
  FolderRefusal why = canonical ? RefuseNewRepositoryFolder(*canonical, viewModel()) : FolderRefusal::kNotCanonical;
  // If "/data/a" was confirmed and the path now leads to "/data/b", this is true and the request
  // is stopped, even when "/data/b" would be acceptable by itself. The user agreed to the former
  // only.
  const bool moved = canonical && *canonical != plan.folder;
  if (why == FolderRefusal::kNone && !moved) return true;
  // A folder given by the caller ends silently here, as its other gates do.
  if (!plan.selected.empty()) return false;
  // A move takes precedence over a refusal, so a folder that both moved and became unacceptable is
  // reported as changed. When it has not moved, why is not kNone here and refusalText has words
  // for it.
  const std::string reason = moved
                                 ? UIText("create.folderChanged", "folder zmienił się po wyborze; wybierz go ponownie")
                                 : UIText(refusalText(why).first, refusalText(why).second);
  repositoryCreationFailure(task, base::Error::New(plan.folder + " — " + reason));
  return false;
}

// The steps are ordered so that nothing reaches the daemon before the confirmation, and the gates
// are repeated between the confirmation and the request. The plan's key is ended here on
// acceptance, otherwise by the caller's guard.
void Controller::createRepository(const base::Context& task, CreationPlan& plan) {
  if (!creationGate(plan.server_id)) return;
  if (!chooseCreationFolder(task, plan)) return;
  const std::string suggested = lastNameOf(plan.folder);
  base::Result<platform::PromptTextResult> named =
      cfg_.Prompter->PromptText(task, {.multiline = false,
                                       .max_length = 0,
                                       .presentation_key = "input.repositoryName",
                                       .presentation_args = {},
                                       .title = "Nowe repozytorium Tavrel",
                                       .text = "Nazwa repozytorium:",
                                       .label = {},
                                       .placeholder = {},
                                       .default_value = suggested,
                                       .secret = false});
  if (!named) return repositoryCreationFailure(task, named.error());
  if (named->cancelled) return;
  plan.name = std::string(base::TrimSpace(named->value));
  // A blank answer falls back to the folder's name: "   " typed for "/home/u/proj" creates "proj".
  if (plan.name.empty()) plan.name = suggested;
  // Content comes first because the confirmation has to name the chosen archive. A false from
  // either ends the action, and any failure has been reported by then.
  if (!chooseCreationContent(task, plan) || !confirmCreation(task, plan)) return;

  // The dialogs may have stayed open for long, so the server may have been detached or the
  // connection lost since the first check.
  if (!creationGate(plan.server_id)) return;
  if (!plan.archive.empty() && !followup::Advertises(viewModel(), kArchiveCapability)) return;
  if (!creationFolderStill(task, plan)) return;

  const platform::StringMap args = {{"name", plan.name}, {"path", plan.folder}};
  platform::CloseProgress server_stage =
      ShowProgressKey(task, "progress.createRepository.server", args, "Tworzenie repozytorium",
                      plan.name + " — tworzenie repozytorium na serwerze…");
  // Can be called repeatedly but closes once: the callable is moved out and the variable set to
  // null before the call. The null is explicit because a moved-from function object need not be
  // empty.
  const auto close_server = [&server_stage] {
    if (!server_stage) return;
    platform::CloseProgress close = std::move(server_stage);
    server_stage = nullptr;
    close();
  };
  // Closes the server stage if the scope is left early; after a normal close_server call it does
  // nothing.
  const base::ScopeExit close_server_on_exit(close_server);
  // The reference cast throws if the interface is missing, but an archive is set only after
  // chooseCreationContent has found that same interface on this object.
  base::Result<std::string> accepted =
      plan.archive.empty()
          ? cfg_.RepositoryCreator->CreateRepository(task, plan.server_id, plan.name, plan.folder)
          : dynamic_cast<RepositoryArchiveCreator&>(*cfg_.RepositoryCreator)
                .CreateRepositoryFromArchive(task, plan.server_id, plan.name, plan.folder, plan.archive);
  if (!accepted) {
    // Closed by hand so that the progress is gone before the failure notice appears, not after it.
    close_server();
    return repositoryCreationFailure(task, accepted.error());
  }
  notifyCreation(task, plan.server_id, UIText("feedback.n079", "Tworzenie repozytorium rozpoczęte"),
                 plan.name + UIText("feedback.operation", " — operacja ") + *accepted, platform::kUrgencyNormal);
  // Another creation on this server may start while this one is followed.
  endOperation(plan.key);
  // Must follow the early end of the key: otherwise the guard in startCreateRepositoryAt would end
  // it again at task exit, and by then it could belong to a newer creation on this server.
  plan.key_open = false;
  // Opened before the server stage is closed, so there is no moment without a progress display
  // between the two.
  platform::UpdatableProgress import_stage =
      ShowUpdatableProgressKey(task, "progress.createRepository.import", args, "Tworzenie repozytorium",
                               plan.name + " — trwa import początkowy…");
  const base::ScopeExit close_import([&] { import_stage.close(); });
  close_server();
  awaitCreationOutcome(task, plan.server_id, plan.name, *accepted, import_stage.update);
  // Reached after any outcome, including an error or an unconfirmed result. The import progress
  // stays open until this returns, since its guard runs at the end of the scope.
  AwaitRepositorySettled(task, plan.folder);
}

// Polls the daemon until a final state, the time limit or the end of ctx. A final state or the
// limit gives one notice; an ended context gives none.
void Controller::awaitCreationOutcome(const base::Context& ctx, const std::string& server_id,
                                      const std::string& display_name, const std::string& operation_id,
                                      const platform::UpdateProgress& progress) {
  // Zero or negative settings mean the default, here and for the limit below, so the loop cannot
  // poll without pause or give up before its first read.
  const std::chrono::nanoseconds interval = cfg_.CreationStatusPollInterval > std::chrono::nanoseconds(0)
                                                ? cfg_.CreationStatusPollInterval
                                                : std::chrono::nanoseconds(followup::kDefaultInterval);
  const std::chrono::nanoseconds limit = cfg_.CreationStatusPollTimeout > std::chrono::nanoseconds(0)
                                             ? cfg_.CreationStatusPollTimeout
                                             : std::chrono::nanoseconds(followup::kDefaultLimit);
  const base::Clock::TimePoint deadline = clock().Now() + limit;
  // On the context's own clock, which the waits need not share.
  auto [reads, stop_reads] = base::Context::WithTimeout(ctx, limit);
  const base::ScopeExit stop([&] { stop_reads(); });
  std::chrono::nanoseconds wait = interval;
  // The error of the latest read if that read failed. A successful read clears it, so the
  // unconfirmed notice does not quote a problem that has passed.
  std::optional<base::Error> last_error;
  while (true) {
    const auto remaining = deadline - clock().Now();
    if (remaining <= std::chrono::nanoseconds(0)) {
      std::string body =
          display_name +
          UIText("feedback.resultUnconfirmed", " — nie udało się potwierdzić końcowego wyniku operacji ") +
          operation_id;
      if (last_error) body += ": " + last_error->Message();
      return notifyCreation(ctx, server_id, UIText("feedback.n084", "Status tworzenia repozytorium jest nieznany"),
                            std::move(body), platform::kUrgencyCritical);
    }
    // The wait is cut to the time left: with a 2 s interval and 1 s remaining it sleeps 1 s, reads
    // once more, and only then gives up.
    const std::chrono::nanoseconds waited = std::min<std::chrono::nanoseconds>(remaining, wait);
    if (!sleepFor(ctx, waited)) return;
    base::Result<LifecycleStatus> status = creationStatus(reads, operation_id);
    if (!status) {
      // Tests ctx and not reads: the user's cancellation ends silently, while an expired read
      // limit counts as a failed read and leads to the unconfirmed notice once the deadline
      // passes.
      if (ctx.IsDone()) return;
      last_error = status.error();
      // Repeated failures double the pause, 1 s, 2 s, 4 s and so on, up to kLongestWait. The first
      // successful read brings back the normal interval.
      wait = std::min<std::chrono::nanoseconds>(waited * 2, followup::kLongestWait);
      continue;
    }
    last_error.reset();
    wait = interval;
    if (status->progress && progress) progress(*status->progress);
    // The trimmed copy only decides whether there is anything to tell; the notices quote the
    // untrimmed text.
    const std::string detail(base::TrimSpace(status->last_error));
    if (status->state == "error") {
      return notifyCreation(ctx, server_id, UIText("feedback.n085", "Nie udało się utworzyć repozytorium"),
                            detail.empty() ? display_name : display_name + " — " + status->last_error,
                            platform::kUrgencyCritical);
    }
    if (status->state == "attached") {
      return notifyCreation(ctx, server_id, UIText("feedback.n087", "Repozytorium utworzone"), display_name,
                            platform::kUrgencyNormal);
    }
    // Final only together with an error text. Without one the import is still under way and
    // polling goes on, as it does for any state not named here.
    if (status->state == "repository_created" && !detail.empty()) {
      return notifyCreation(ctx, server_id, UIText("feedback.n086", "Nie udało się dokończyć tworzenia repozytorium"),
                            display_name + " — " + status->last_error +
                                UIText("feedback.retryCreated", ". Ponowienie użyje już utworzonego repozytorium."),
                            platform::kUrgencyCritical);
    }
  }
}

base::Result<LifecycleStatus> Controller::creationStatus(const base::Context& ctx,
                                                         const std::string& operation_id) const {
  // The interfaces are tried from the most detailed to the plainest, and the first one present
  // answers. An object with both optional readers is therefore asked through CreationFault only.
  if (auto* faults = dynamic_cast<CreationFaultReader*>(cfg_.RepositoryCreator.get())) {
    base::Result<LifecycleStatus> read = faults->CreationFault(ctx, operation_id);
    // The label for the key goes above the daemon's own text, separated by a blank line. A label
    // with words also makes last_error non-blank, which awaitCreationOutcome takes as a failure in
    // the state "repository_created".
    if (read && !read->last_error_key.empty()) {
      read->last_error = MessageLabel({}, read->last_error_key, {}) + "\n\n" + read->last_error;
    }
    return read;
  }
  if (auto* progress = dynamic_cast<CreationProgressReader*>(cfg_.RepositoryCreator.get())) {
    return progress->CreationProgress(ctx, operation_id);
  }
  base::Result<LifecycleStatus> read = cfg_.RepositoryCreator->CreationStatus(ctx, operation_id);
  // Clears progress on this path, so a creator without a progress interface never moves the
  // progress display.
  if (read) read->progress.reset();
  return read;
}

void Controller::repositoryCreationFailure(const base::Context& ctx, const std::optional<base::Error>& err) const {
  // An ended context silences the report, so cancelling a task does not raise a failure notice for
  // the dialog or request it interrupted.
  if (!err || ctx.IsDone() || !cfg_.Notifier) return;
  base::Status told = cfg_.Notifier->Notify(ctx, {.id = std::string(kFailureGroup),
                                                  .group = std::string(kFailureGroup),
                                                  .title = UIText("feedback.n088", "Nie można utworzyć repozytorium"),
                                                  .body = ActionErrorBody(err),
                                                  .urgency = std::string(platform::kUrgencyCritical)});
  base::IgnoreError(told, "a notification that fails has nobody else to tell");
}

// The group also serves as the notification id, so successive notices for one group carry the same
// id.
void Controller::notifyInGroup(const base::Context& ctx, const std::string& group, std::string title, std::string body,
                               std::string_view urgency) const {
  if (!cfg_.Notifier) return;
  base::Status told = cfg_.Notifier->Notify(ctx, {.id = group,
                                                  .group = group,
                                                  .title = std::move(title),
                                                  .body = std::move(body),
                                                  .urgency = std::string(urgency)});
  base::IgnoreError(told, "a notification that fails has nobody else to tell");
}

void Controller::notifyCreation(const base::Context& ctx, const std::string& server_id, std::string title,
                                std::string body, std::string_view urgency) const {
  notifyInGroup(ctx, creationGroup(server_id), std::move(title), std::move(body), urgency);
}

}  // namespace tavrel::actions
