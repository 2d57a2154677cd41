// move.cpp: a repository's folder is moved, with its local changes, to
// another parent folder, optionally under a new local name, and the move is
// followed until the daemon reports it done, queued or failed.
#include <filesystem>

#include "internal/gui/actions/controller.hpp"
#include "internal/gui/actions/follow_up.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/portablepath/portablepath.hpp"

namespace tavrel::actions {

namespace {

// Works on the text alone and expects a cleaned path: "/a/Biuro/Oferta" gives "/a/Biuro", but with
// a trailing slash parent_path would give back "/a/Biuro/Oferta" itself.
std::string parentOf(const std::string& cleaned) { return std::filesystem::path(cleaned).parent_path().string(); }

// Needs a cleaned path too, since the filename of a path that ends in a slash is empty.
std::string nameOf(const std::string& cleaned) { return std::filesystem::path(cleaned).filename().string(); }

}  // namespace

// Recognises a file in use by the wording of the daemon's message. The text is lower-cased and
// searched for each sign anywhere, so "  SHARING VIOLATION on plan.txt" matches. A new sign must
// be written in lower case or it can never match.
bool MoveBlockedByOpenHandle(std::string_view message) {
  const std::string lower = base::ToLower(base::TrimSpace(message));
  for (std::string_view sign : {"access is denied", "sharing violation", "being used by another process"}) {
    if (lower.find(sign) != std::string::npos) return true;
  }
  return false;
}

void Controller::settingsMoveFolder(const base::Context& ctx, const platform::SettingsDialogResult& result) {
  startMoveRepository(ctx, result.server_id, result.repo_id);
}

// All three ports are tested here because the task dereferences them without asking again. As with
// locating, this comes before beginOperation, so a call that cannot run does not take the key.
void Controller::startMoveRepository(const base::Context& ctx, const std::string& server_id,
                                     const std::string& repo_id) {
  if (server_id.empty() || repo_id.empty() || !cfg_.RepositoryRelocator || !cfg_.FolderPicker || !cfg_.Prompter) {
    return;
  }
  const std::string key = OperationKey(StartOperation::kMoveRepository, {.server = server_id, .repository = repo_id});
  if (!beginOperation(key)) return;
  startTask(ctx, key, [this, key, server_id, repo_id](const base::Context& task) {
    moveRepository(task, key, server_id, repo_id);
  });
}

// The target the user chose: a new parent and a local name; empty when the
// action ends (with the report already made).
std::string Controller::chooseMoveTarget(const base::Context& task, const std::string& key,
                                         const app::RepoViewModel& repo, const std::string& name) {
  const std::string title = UIText("feedback.moveFailed", "Nie udało się przenieść folderu");
  // Cleaned once, because parentOf, nameOf and both comparisons below depend on this form.
  const std::string current = base::CleanPath(repo.LocalPath);
  base::Result<platform::PickFolderResult> picked = cfg_.FolderPicker->PickFolder(
      task, {.title = base::Sprintf(UIText("picker.moveParent", "Wybierz folder nadrzędny (nie folder „%s”)"), name),
             .initial_dir = parentOf(current)});
  if (!picked) {
    ReportActionError(task, key, title, ActionErrorBody(picked.error()));
    return {};
  }
  // Cancelling the picker, or the name prompt further down, also returns an empty target, but with
  // no report.
  if (picked->cancelled) return {};
  const std::string parent = base::CleanPath(picked->path);
  // Catches the user picking the repository's own folder instead of a parent. Letter case is
  // ignored, so "/x/biuro/OFERTA" is caught for "/x/Biuro/Oferta". Without this the target would
  // be a folder inside the one being moved.
  if (base::ToLower(parent) == base::ToLower(current)) {
    ReportActionError(task, key, title,
                      base::Sprintf(UIText("feedback.moveSelectParent",
                                           "Wskaż folder nadrzędny, np. „%s”, a nie przygotowany folder „%s”. Tavrel "
                                           "sam przeniesie do niego cały folder."),
                                    parentOf(parent), nameOf(current)));
    return {};
  }
  base::Result<platform::PromptTextResult> named = cfg_.Prompter->PromptText(
      task, {.multiline = false,
             .max_length = 0,
             .presentation_key = "input.localFolderName",
             .presentation_args = {},
             .title = "Nazwa lokalnego folderu",
             .text = "Zachowaj obecną nazwę albo wpisz nową. Nazwa repozytorium na serwerze pozostanie bez zmian.",
             .label = "Nazwa folderu",
             .placeholder = {},
             .default_value = nameOf(current),
             .secret = false});
  if (!named) {
    ReportActionError(task, key, title, ActionErrorBody(named.error()));
    return {};
  }
  if (named->cancelled) return {};
  // Must run before the name is joined to the parent, since it checks a single path segment.
  // "Oferta." with its trailing dot is refused here.
  if (portablepath::SegmentProblem(named->value)) {
    ReportActionError(task, key, title,
                      UIText("feedback.localFolderNameInvalid",
                             "Wpisz pojedynczą nazwę folderu bez znaków niedozwolonych przez system."));
    return {};
  }
  const std::string target = base::CleanPath(parent + "/" + named->value);
  // This comparison is exact, unlike the one on the picked parent: the same parent with the same
  // name is refused, while "Oferta" changed to "oferta" counts as a new target.
  if (target.empty() || target.front() != '/' || target == current) {
    ReportActionError(task, key, title,
                      UIText("feedback.moveSame", "Wybierz inny folder nadrzędny lub zmień lokalną nazwę."));
    return {};
  }
  return target;
}

// Runs inside the task in a fixed order: check the repository against the view, ask for a target,
// confirm, send the request, follow it. The daemon is asked for nothing before the user has
// confirmed.
void Controller::moveRepository(const base::Context& task, const std::string& key, const std::string& server_id,
                                const std::string& repo_id) {
  const app::ViewModel view = viewModel();
  const auto found = std::ranges::find(view.Repos, repo_id, &app::RepoViewModel::ID);
  // The end test has to stand first, as the other two conditions dereference the iterator. A
  // repository listed under another server, or one the view does not allow to move, ends the
  // action silently.
  if (found == view.Repos.end() || found->ServerID != server_id || !view.CanMoveRepository(*found)) return;
  const app::RepoViewModel repo = *found;
  const std::string name = RepositoryLabel(repo);
  const std::string target = chooseMoveTarget(task, key, repo, name);
  if (target.empty()) return;
  // Read from the same view snapshot as the checks above and used twice, for the wording of the
  // confirmation and for the choice of request, so what the user agrees to matches what is sent.
  const bool keep_recovery = view.MovePreservesRecovery(repo);
  base::Result<bool> confirmed = cfg_.Prompter->Confirm(
      task,
      {.presentation_key = keep_recovery ? "confirm.moveFolderRecovery" : "confirm.moveFolder",
       .presentation_args = {{"name", name}, {"source", repo.LocalPath}, {"target", target}},
       .title = keep_recovery ? "Przenieś folder ze stanem odzyskiwania" : "Przenieś folder Tavrel",
       .text = keep_recovery ? "Tavrel przeniesie cały folder i zachowa stan niezakończonej operacji SVN. Odzyskiwanie "
                               "będzie kontynuowane na nowym dysku. To nie usuwa błędów ani nie ponawia niepewnej "
                               "publikacji."
                             : "Tavrel zatrzyma synchronizację, przeniesie cały folder wraz z lokalnymi zmianami i "
                               "wznowi pracę w nowej lokalizacji.",
       .confirm_text = "Przenieś",
       .cancel_text = "Anuluj"});
  // The first test covers a prompt that failed, the second an answer of no; both end without a
  // report.
  if (!confirmed || !*confirmed) return;
  // Only a starting value for the two branches. The text "unset" never reaches the user, because
  // each path to the check below assigns a real result first.
  base::Result<std::string> accepted = base::Fail("unset");
  if (keep_recovery) {
    // The recovery request belongs to a separate interface that the configured relocator may or
    // may not implement; the cast gives null if it does not.
    auto* recovery = dynamic_cast<RecoveryRepositoryRelocator*>(cfg_.RepositoryRelocator.get());
    if (recovery == nullptr) return;
    accepted = recovery->RelocateRecoveryRepository(task, server_id, repo_id, target);
  } else {
    accepted = cfg_.RepositoryRelocator->RelocateRepository(task, server_id, repo_id, target);
  }
  if (!accepted) {
    return ReportActionError(task, key, UIText("feedback.moveFailed", "Nie udało się przenieść folderu"),
                             name + " — " + ActionErrorBody(accepted.error()));
  }
  awaitRelocationOutcome(task, key, name, target, *accepted);
}

// Reads first and sleeps afterwards, so the first status read comes at once; awaitLocateOutcome
// does it the other way round. A failed read is neither kept nor reported, and the next one
// follows after the same interval.
void Controller::awaitRelocationOutcome(const base::Context& ctx, const std::string& key,
                                        const std::string& display_name, const std::string& target,
                                        const std::string& operation_id) {
  const std::chrono::nanoseconds interval = cfg_.CreationStatusPollInterval > std::chrono::nanoseconds(0)
                                                ? cfg_.CreationStatusPollInterval
                                                : std::chrono::nanoseconds(followup::kDefaultInterval);
  const std::chrono::nanoseconds limit = cfg_.CreationStatusPollTimeout > std::chrono::nanoseconds(0)
                                             ? cfg_.CreationStatusPollTimeout
                                             : std::chrono::nanoseconds(followup::kDefaultLimit);
  const base::Clock::TimePoint deadline = clock().Now() + limit;
  // Used for the outcomes that are not failures, all at normal urgency and under the operation key
  // as id and group. Failures go through ReportActionError instead.
  const auto notify = [&](std::string title, std::string body) {
    if (!cfg_.Notifier) return;
    base::Status told = cfg_.Notifier->Notify(ctx, {.id = key,
                                                    .group = key,
                                                    .title = std::move(title),
                                                    .body = std::move(body),
                                                    .urgency = std::string(platform::kUrgencyNormal)});
    base::IgnoreError(told, "a notification that fails has nobody else to tell");
  };
  // Keeps the queued notice to one per move: reads at 0 s and 3 s that both say
  // "relocation_queued" produce a single notice.
  bool told_queued = false;
  while (clock().Now() < deadline) {
    base::Result<LifecycleStatus> status = cfg_.RepositoryRelocator->RelocationStatus(ctx, operation_id);
    if (status) {
      if (status->state == "relocation_queued" && !told_queued) {
        told_queued = true;
        notify(UIText("feedback.moveQueued", "Przeniesienie czeka w kolejce"),
               display_name + "\n" + target + "\n" +
                   UIText("feedback.moveQueuedBody",
                          "Tavrel wykona je automatycznie po zwolnieniu blokady. Nie musisz ponawiać żądania."));
      }
      // The folder counts as moved only when "attached" comes with an empty last_error. "attached"
      // with "cross-volume relocation is unavailable" falls through to the failure below.
      if (status->state == "attached" && status->last_error.empty()) {
        notify(UIText("feedback.moveComplete", "Folder przeniesiony"), display_name + "\n" + target);
        if (cfg_.Refresh) cfg_.Refresh();
        return;
      }
      // Any error text ends the follow-up whatever the state, "relocation_queued" included. The
      // daemon's words are shown as they came, and only a file in use adds the advice to close
      // programs.
      if (!status->last_error.empty()) {
        std::string body = display_name + " — " + status->last_error;
        if (MoveBlockedByOpenHandle(status->last_error)) {
          body += "\n\n" + UIText("feedback.moveClosePrograms",
                                  "Zamknij programy i okna Eksploratora, które mogą pracować z zawartością tej kopii "
                                  "roboczej, a następnie spróbuj ponownie.");
        }
        return ReportActionError(ctx, key, UIText("feedback.moveFailed", "Nie udało się przenieść folderu"), body);
      }
    }
    if (!sleepFor(ctx, interval)) return;
  }
  // Reached only when the deadline passes with neither success nor an error text. It is told at
  // normal urgency and not as a failure, because the outcome is still unknown.
  notify(UIText("feedback.movePending", "Przenoszenie folderu nie zostało jeszcze potwierdzone"),
         display_name + "\n" + target);
}

}  // namespace tavrel::actions
