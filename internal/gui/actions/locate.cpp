// locate.cpp: a working copy moved or renamed outside the program is
// pointed at by the user, and the daemon's acceptance of the folder is
// followed until it is confirmed or refused.
#include "internal/gui/actions/controller.hpp"
#include "internal/gui/actions/follow_up.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/unicode.hpp"

namespace tavrel::actions {

// Returns a copy of the repository only while the view is connected, fresh and advertises
// "repo.locate", and the repository is attached with its working copy reported missing. Otherwise
// the answer is nullopt, which startLocateRepository takes as nothing to do.
std::optional<app::RepoViewModel> Controller::locatableRepository(const std::string& server_id,
                                                                  const std::string& repo_id,
                                                                  const app::ViewModel& view) {
  if (!view.Connected || view.Stale || !followup::Advertises(view, "repo.locate")) return std::nullopt;
  for (const app::ServerViewModel& server : view.Servers) {
    if (server.ID != server_id) continue;
    for (const app::RepoViewModel& repo : server.Repos) {
      if (repo.ID != repo_id) continue;
      // CurrentOp is optional, so it is tested before it is dereferenced. The state compared is
      // DisplayState(), not the raw State field: the test's repository has State "degraded" and
      // still qualifies.
      if (repo.Attached && repo.DisplayState() == "attention" && repo.CurrentOp &&
          *repo.CurrentOp == "working_copy_missing") {
        return repo;
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

void Controller::onLocateFolder(const base::Context& ctx, const tray::Intent& intent) {
  startLocateRepository(ctx, intent.ServerID, intent.RepoID);
}

void Controller::settingsLocateFolder(const base::Context& ctx, const platform::SettingsDialogResult& result) {
  startLocateRepository(ctx, result.server_id, result.repo_id);
}

// The tray intent and the settings dialog both end here. Ids and ports are tested before
// beginOperation, so a call that cannot run never takes the operation key.
void Controller::startLocateRepository(const base::Context& ctx, const std::string& server_id,
                                       const std::string& repo_id) {
  if (server_id.empty() || repo_id.empty() || !cfg_.RepositoryLocator || !cfg_.FolderPicker) return;
  const std::string key = OperationKey(StartOperation::kLocateRepository, {.server = server_id, .repository = repo_id});
  // A refused key ends the call without a report. The same key, "locate-repository:s1:own" for
  // repository own of s1, later serves as id and group of the success notification.
  if (!beginOperation(key)) return;
  startTask(ctx, key, [this, key, server_id, repo_id](const base::Context& task) {
    // The view is read inside the task, so the repository is judged by its state when the task
    // runs, not when the gesture was made.
    std::optional<app::RepoViewModel> repo = locatableRepository(server_id, repo_id, viewModel());
    if (!repo) return;
    const std::string trimmed(base::TrimSpace(repo->DisplayName));
    // A display name of blanks only falls back to the id, so no message opens with an empty name.
    const std::string name = trimmed.empty() ? repo->ID : trimmed;
    const std::string cannot = UIText("feedback.n120", "Nie można wskazać kopii roboczej");
    base::Result<platform::PickFolderResult> picked = cfg_.FolderPicker->PickFolder(
        task,
        {.title = base::Sprintf(UIText("picker.moved", "Wskaż przeniesioną kopię roboczą repozytorium „%s”"), name),
         .initial_dir = {}});
    if (!picked) return ReportActionError(task, key, cannot, name + " — " + ActionErrorBody(picked.error()));
    if (picked->cancelled) return;
    const std::string path(base::TrimSpace(picked->path));
    // The empty test must come first, because front() on an empty string is undefined.
    // "moved/Oferta" is refused here, before the daemon is asked.
    if (path.empty() || path.front() != '/') {
      return ReportActionError(task, key, cannot, name + " — wybrana ścieżka nie jest bezwzględna");
    }
    base::Result<std::string> accepted =
        cfg_.RepositoryLocator->LocateRepository(task, server_id, repo_id, base::CleanPath(path));
    if (!accepted) {
      return ReportActionError(task, key, UIText("feedback.n121", "Nie można połączyć przeniesionej kopii"),
                               name + " — " + ActionErrorBody(accepted.error()));
    }
    // The accepted value is the daemon's operation id, and acceptance is not yet success: the
    // status reads decide that, still within this task.
    awaitLocateOutcome(task, key, name, *accepted);
  });
}

// Sleeps first and reads afterwards, so with a 3 s interval the first status read falls at 3 s. It
// ends on a confirmed folder, a reported failure, the deadline or a cancelled context; the last
// one reports nothing.
void Controller::awaitLocateOutcome(const base::Context& ctx, const std::string& key, const std::string& display_name,
                                    const std::string& operation_id) {
  const std::chrono::nanoseconds interval = cfg_.CreationStatusPollInterval > std::chrono::nanoseconds(0)
                                                ? cfg_.CreationStatusPollInterval
                                                : std::chrono::nanoseconds(followup::kDefaultInterval);
  const std::chrono::nanoseconds limit = cfg_.CreationStatusPollTimeout > std::chrono::nanoseconds(0)
                                             ? cfg_.CreationStatusPollTimeout
                                             : std::chrono::nanoseconds(followup::kDefaultLimit);
  const base::Clock::TimePoint deadline = clock().Now() + limit;
  const std::string failed = UIText("feedback.n121", "Nie można połączyć przeniesionej kopii");
  // The current delay: a failed read doubles it up to kLongestWait, and a successful read sets it
  // back to the interval. From 3 s, two failures in a row give 6 s and then 12 s, if the cap
  // allows.
  std::chrono::nanoseconds wait = interval;
  std::optional<base::Error> last_error;
  while (true) {
    const auto remaining = deadline - clock().Now();
    if (remaining <= std::chrono::nanoseconds(0)) {
      std::string body = display_name + UIText("feedback.notConfirmed", " — Tavrel nie potwierdził wskazanej kopii");
      // Only an error from the latest read is added, since each successful read clears last_error.
      if (last_error) body += ": " + last_error->Message();
      return ReportActionError(ctx, key, failed, body);
    }
    // The sleep is cut to the time left, so one last read happens at the deadline. With 2 s
    // remaining and a 12 s delay it sleeps 2 s, reads once more, and only then gives up.
    const std::chrono::nanoseconds waited = std::min<std::chrono::nanoseconds>(remaining, wait);
    if (!sleepFor(ctx, waited)) return;
    base::Result<LifecycleStatus> status = cfg_.RepositoryLocator->LocateStatus(ctx, operation_id);
    if (!status) {
      // A read that fails after the context has ended is not counted as a daemon error, and the
      // follow-up stops silently.
      if (ctx.IsDone()) return;
      last_error = status.error();
      wait = std::min<std::chrono::nanoseconds>(waited * 2, followup::kLongestWait);
      continue;
    }
    last_error.reset();
    wait = interval;
    const bool detail = !base::TrimSpace(status->last_error).empty();
    // "attached" alone is not enough: with a non-blank detail it counts as a failure. In other
    // states, such as "locating", a detail does not end the wait.
    if (status->state == "error" || (status->state == "attached" && detail)) {
      return ReportActionError(ctx, key, failed,
                               display_name + " — " + LocateErrorBody(status->last_error_key, status->last_error));
    }
    if (status->state != "attached") continue;
    const std::string title = UIText("feedback.locatedTitle", "Kopia robocza została wskazana");
    const std::string body = display_name + UIText("feedback.locatedBody", " — Tavrel używa teraz wybranego folderu.");
    if (cfg_.Notifier) {
      base::Status told = cfg_.Notifier->Notify(
          ctx,
          {.id = key, .group = key, .title = title, .body = body, .urgency = std::string(platform::kUrgencyNormal)});
      base::IgnoreError(told, "the information prompt that follows tells the same");
    }
    if (cfg_.Prompter) {
      base::Status shown = cfg_.Prompter->ShowInfo(ctx, {.presentation_key = "result.located",
                                                         .presentation_args = {{"name", display_name}},
                                                         .title = title,
                                                         .text = body});
      base::IgnoreError(shown, "the notification has told it already");
    }
    // Runs only after a confirmed folder, once the notification and the prompt have been
    // attempted; a failure of either does not prevent it.
    if (cfg_.Refresh) cfg_.Refresh();
    return;
  }
}

}  // namespace tavrel::actions
