// attach.cpp: repositories that exist on a server but not on this computer
// are attached into folders the user picks, and each first checkout is
// followed until the daemon reports the folder attached.
#include "internal/gui/actions/controller.hpp"
#include "internal/gui/actions/follow_up.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/scope_exit.hpp"
#include "pkg/base/unicode.hpp"

namespace tavrel::actions {

namespace {

// The group holds the repository but not the operation, so the notice that a checkout started and
// the one that tells its outcome land in the same group, for example repository-attach.r1.
std::string attachGroup(const std::string& repo_id) { return "repository-attach." + repo_id; }

}  // namespace

// Looks a repository up in the given view and returns a copy if it can be attached now, otherwise
// nothing. The copy stays valid after the view has been replaced.
std::optional<app::RepoViewModel> Controller::attachableRepository(const std::string& server_id,
                                                                   const std::string& repo_id,
                                                                   const app::ViewModel& view) {
  // Both capabilities are required because attaching takes two requests, an intent and its
  // approval. A stale view is refused like a missing connection, since its repository states may
  // no longer hold.
  if (!view.Connected || view.Stale || !followup::Advertises(view, "repo.attach_intent") ||
      !followup::Advertises(view, "repo.attach_approve")) {
    return std::nullopt;
  }
  for (const app::ServerViewModel& server : view.Servers) {
    if (server.ID != server_id) continue;
    for (const app::RepoViewModel& repo : server.Repos) {
      if (repo.ID != repo_id) continue;
      // The first repository with the ID decides. If it has a purpose, is attached or shows
      // another state, the search ends without a result.
      if (repo.Purpose.empty() && !repo.Attached && repo.DisplayState() == "unattached") return repo;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// The single-repository way in. It never opens the settings dialog afterwards, because the user
// did not come from there.
void Controller::onAttachRepository(const base::Context& ctx, const tray::Intent& intent) {
  startConnectRepositories(ctx, intent.ServerID, {intent.RepoID}, false);
}

void Controller::settingsConnectRepositories(const base::Context& ctx, const platform::SettingsDialogResult& result) {
  // A dialog opened for one folder is not opened again.
  startConnectRepositories(ctx, result.server_id, result.repo_ids, result.repo_id.empty());
}

void Controller::startConnectRepositories(const base::Context& ctx, const std::string& server_id,
                                          std::vector<std::string> repo_ids, bool reopen_settings) {
  // Without a server, a repository, an attacher or a picker there is nothing to do, and the
  // request is dropped without a message.
  if (server_id.empty() || repo_ids.empty() || !cfg_.RepositoryAttacher || !cfg_.FolderPicker) return;
  // The key names the server only, so a second batch for the same server is ignored while the
  // first still shows pickers, even if it lists other repositories. Batches for different servers
  // can run side by side.
  const std::string key = OperationKey(StartOperation::kConnectRepositories, {.server = server_id});
  if (!beginOperation(key)) return;
  // From here the task owns the key and releases it when it ends. Nothing may return between
  // taking the key and this call, or the server could not be used again.
  startTask(ctx, key,
            [this, key, server_id, repo_ids = std::move(repo_ids), reopen_settings](const base::Context& task) {
              // Runs however the batch ends, also after a cancelled picker or an error, so the
              // view and the dialog show what was accepted up to then. When the task's context has
              // ended, neither is touched.
              const base::ScopeExit after([&] {
                if (task.IsDone()) return;
                if (cfg_.Refresh) cfg_.Refresh();
                if (reopen_settings) startSettings(task, server_id, {});
              });
              connectRepositories(task, key, server_id, repo_ids);
            });
}

// Goes through the repositories one by one, since each needs its own picker. A picker error, a
// cancelled picker or a relative path ends the whole batch, while a refusal by the daemon only
// moves on to the next repository.
void Controller::connectRepositories(const base::Context& task, const std::string& key, const std::string& server_id,
                                     const std::vector<std::string>& repo_ids) {
  std::set<std::string> handled;
  for (const std::string& given : repo_ids) {
    const std::string repo_id(base::TrimSpace(given));
    // The ID is trimmed before it is remembered, so "r1" and " r1 " prompt once.
    if (repo_id.empty() || !handled.insert(repo_id).second) continue;
    // The view is read anew for each repository, because earlier pickers may have stayed open for
    // a long time.
    std::optional<app::RepoViewModel> repo = attachableRepository(server_id, repo_id, viewModel());
    if (!repo) continue;
    const std::string trimmed_name(base::TrimSpace(repo->DisplayName));
    const std::string name = trimmed_name.empty() ? repo->ID : trimmed_name;
    base::Result<platform::PickFolderResult> picked = cfg_.FolderPicker->PickFolder(
        task, {.title = base::Sprintf(
                   UIText("picker.attach", "Wybierz lub utwórz lokalny folder dla repozytorium „%s”"), name),
               .initial_dir = {}});
    if (!picked) {
      return ReportActionError(task, key, UIText("feedback.n122", "Nie można wybrać lokalnego folderu"),
                               name + " — " + picked.error().Message());
    }
    // Cancelling drops the remaining repositories but not those accepted before, which are
    // followed by tasks of their own.
    if (picked->cancelled) return;
    const std::string path(base::TrimSpace(picked->path));
    // The empty check has to come first, as front() on an empty string is undefined.
    if (path.empty() || path.front() != '/') {
      return ReportActionError(task, key, UIText("feedback.n123", "Nie można połączyć repozytorium"),
                               name + " — wybrana ścieżka nie jest bezwzględna");
    }
    // The view can change while the picker is open. A repository that was attached or removed
    // meanwhile is skipped without a message.
    if (!attachableRepository(server_id, repo_id, viewModel())) continue;
    const std::string cleaned = base::CleanPath(path);
    const std::string action_id = StartProjectedAction({.ID = {},
                                                        .Kind = "connect_repositories",
                                                        .RepoID = repo_id,
                                                        .ServerID = server_id,
                                                        .Label = UIText("pending.attach", "Łączenie folderu"),
                                                        .ExpectedRepoAttached = true});
    base::Result<std::string> accepted = cfg_.RepositoryAttacher->AttachRepository(task, server_id, repo_id, cleaned);
    if (!accepted) {
      // Each started action must be ended on one of the paths: here on refusal, after a failed
      // follow-up below, or through AwaitProjectedAction once the daemon has accepted.
      FinishProjectedAction(action_id);
      const ErrorPresentation shown =
          OperationErrorPresentation("połączenie repozytorium", accepted.error(), cfg_.Text ? &cfg_.Text : nullptr);
      ReportActionError(task, key, UIText("feedback.n123", "Nie można połączyć repozytorium"),
                        name + " — " + shown.body);
      continue;
    }
    // Recorded before the follow-up starts. The other way round, a quick error could clear the
    // entry before it was written, and the repository would stay listed as connecting.
    SetPendingAttachment(server_id, repo_id, cleaned, *accepted);
    AwaitProjectedAction(action_id);
    notifyAttachment(task, repo_id, UIText("feedback.n004", "Rozpoczęto pierwszy checkout"), name + " — " + cleaned,
                     platform::kUrgencyNormal);
    // The empty key means the follow-up holds no operation, so the server's key is free again once
    // the pickers are done. The task still counts as running and keeps the controller from
    // pausing. Values are captured by copy because this loop pass ends first.
    startTask(
        task, {},
        [this, server_id, repo_id, name, cleaned, action_id, operation_id = *accepted](const base::Context& follow) {
          platform::CloseProgress shown =
              ShowProgressKey(follow, "progress.attach", {{"name", name}, {"path", cleaned}}, "Pierwszy checkout",
                              name + " — trwa pobieranie…");
          // Closes the progress on every way out of the task, thus after the outcome notice and
          // after the wait at the end.
          const base::ScopeExit close([&] { shown(); });
          // On success the action is left to AwaitProjectedAction; any other outcome has to end it
          // here.
          if (!awaitAttachmentOutcome(follow, server_id, repo_id, name, operation_id)) {
            FinishProjectedAction(action_id);
          }
          AwaitRepositorySettled(follow, cleaned);
        });
  }
}

// Polls the daemon until it reports attached or error, the limit passes or the context ends. True
// means attached. The other three return false, and only an ended context does so without a
// notice.
bool Controller::awaitAttachmentOutcome(const base::Context& ctx, const std::string& server_id,
                                        const std::string& repo_id, const std::string& display_name,
                                        const std::string& operation_id) {
  const std::chrono::nanoseconds interval = cfg_.CreationStatusPollInterval > std::chrono::nanoseconds(0)
                                                ? cfg_.CreationStatusPollInterval
                                                : std::chrono::nanoseconds(followup::kDefaultInterval);
  const std::chrono::nanoseconds limit = cfg_.CreationStatusPollTimeout > std::chrono::nanoseconds(0)
                                             ? cfg_.CreationStatusPollTimeout
                                             : std::chrono::nanoseconds(followup::kDefaultLimit);
  const base::Clock::TimePoint deadline = clock().Now() + limit;
  std::chrono::nanoseconds wait = interval;
  std::optional<base::Error> last_error;
  while (true) {
    const auto remaining = deadline - clock().Now();
    // Checked before each wait. With an interval of 3 s and a limit of 60 s the reads fall at 3, 6
    // and so on up to 60, and the next pass ends here. The pending entry is kept, since the
    // outcome is unknown.
    if (remaining <= std::chrono::nanoseconds(0)) {
      std::string body = display_name +
                         UIText("feedback.checkoutUnconfirmed", " — nie udało się potwierdzić pierwszego checkoutu ") +
                         operation_id;
      if (last_error) body += ": " + last_error->Message();
      notifyAttachment(ctx, repo_id, UIText("feedback.n081", "Status połączenia repozytorium jest nieznany"),
                       std::move(body), platform::kUrgencyCritical);
      return false;
    }
    // The last wait is cut to the time left, so one final read still happens at the deadline.
    const std::chrono::nanoseconds waited = std::min<std::chrono::nanoseconds>(remaining, wait);
    if (!sleepFor(ctx, waited)) return false;
    base::Result<LifecycleStatus> status = cfg_.RepositoryAttacher->AttachmentStatus(ctx, operation_id);
    if (!status) {
      // A call interrupted by the end of the context fails too, and that is no reason to report
      // anything.
      if (ctx.IsDone()) return false;
      last_error = status.error();
      // Failed reads double the wait up to a cap: after 3 s come 6 s and 12 s, as far as the cap
      // allows. The next successful read returns to the normal interval.
      wait = std::min<std::chrono::nanoseconds>(waited * 2, followup::kLongestWait);
      continue;
    }
    // Forgets earlier failures, so the unconfirmed notice names a cause only if the latest read
    // failed.
    last_error.reset();
    wait = interval;
    // The pending entry is not cleared here. PendingAttachments drops it once a view shows the
    // repository as attached, so it does not vanish from the dialog in between.
    if (status->state == "attached") {
      notifyAttachment(ctx, repo_id, UIText("feedback.n083", "Repozytorium połączone"), display_name,
                       platform::kUrgencyNormal);
      if (cfg_.Refresh) cfg_.Refresh();
      return true;
    }
    if (status->state == "error") {
      // The operation is passed along so that an entry written by a newer attempt for the same
      // repository survives.
      ClearPendingAttachment(server_id, repo_id, operation_id);
      const std::string detail(base::TrimSpace(status->last_error));
      notifyAttachment(ctx, repo_id, UIText("feedback.n082", "Pierwszy checkout nie powiódł się"),
                       detail.empty() ? display_name : display_name + " — " + status->last_error,
                       platform::kUrgencyCritical);
      return false;
    }
  }
}

void Controller::notifyAttachment(const base::Context& ctx, const std::string& repo_id, std::string title,
                                  std::string body, std::string_view urgency) const {
  notifyInGroup(ctx, attachGroup(repo_id), std::move(title), std::move(body), urgency);
}

}  // namespace tavrel::actions
