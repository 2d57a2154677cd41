// anchor.cpp: a server repository becomes a virtual folder in a parent the
// user picks; while the daemon's anchor admission is busy the action keeps
// asking within a bounded wait, then follows the attachment to its end.
#include "internal/gui/actions/controller.hpp"
#include "internal/gui/actions/follow_up.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/scope_exit.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/errcat/errcat.hpp"

namespace tavrel::actions {

namespace {

// Creates an anchor in one background task: it asks the user for a parent folder, derives the
// target path, repeats the creation call while the answer is "busy", then follows the attachment.
// The view model is read again after the picker and before each creation call, because the
// repository can stop being attachable while the user or the daemon takes time. A projected action
// is opened just before the first call; failure paths finish it, while success hands it to
// AwaitProjectedAction.
constexpr std::string_view kAnchorCapability = "repo.explorer_anchor";
constexpr auto kLongestAdmissionWait = std::chrono::seconds(120);
constexpr auto kAdmissionPause = std::chrono::milliseconds(500);
// A creation call that hangs is not retried: its own bound ends it.
constexpr auto kLongestCreateCall = std::chrono::seconds(10);

// Takes an unsigned byte so that UTF-8 bytes from 0x80 up do not compare as negative and fall
// under the control-character test; accented names therefore pass through unchanged.
bool forbiddenInName(unsigned char c) {
  return c < 0x20 || std::string_view(R"(<>:"/\|?*)").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

// Trims, replaces each forbidden byte with "_", then drops trailing dots and spaces: " Plany: A. "
// becomes "Plany_ A". The order matters, since the trailing cut sees the name already replaced.
std::string AnchorFolderName(std::string_view name, std::string_view fallback) {
  std::string out(base::TrimSpace(name));
  for (char& c : out) {
    if (forbiddenInName(static_cast<unsigned char>(c))) c = '_';
  }
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  if (out.empty() || out == "_") return std::string(fallback);
  return out;
}

void Controller::onCreateAnchor(const base::Context& ctx, const tray::Intent& intent) {
  startCreateAnchor(ctx, intent.ServerID, intent.RepoID);
}

void Controller::startCreateAnchor(const base::Context& ctx, const std::string& server_id, const std::string& repo_id) {
  if (server_id.empty() || repo_id.empty() || !cfg_.FolderPicker) return;
  // A null attacher also yields null here. Passing this test is what lets createAnchor cast to a
  // reference later, a cast that would throw on the wrong type.
  if (dynamic_cast<RepositoryAnchorCreator*>(cfg_.RepositoryAttacher.get()) == nullptr) return;
  const std::string key = OperationKey(StartOperation::kCreateAnchor, {.server = server_id, .repository = repo_id});
  if (!beginOperation(key)) return;
  // The ids and the key are captured by value, so the task does not depend on the caller's
  // references.
  startTask(ctx, key, [this, key, server_id, repo_id](const base::Context& task) {
    createAnchor(task, key, server_id, repo_id);
  });
}

void Controller::createAnchor(const base::Context& task, const std::string& key, const std::string& server_id,
                              const std::string& repo_id) {
  std::optional<app::RepoViewModel> repo = attachableRepository(server_id, repo_id, viewModel());
  if (!repo) return;
  const std::string trimmed_name(base::TrimSpace(repo->DisplayName));
  const std::string name = trimmed_name.empty() ? repo->ID : trimmed_name;
  const std::string failed_title = UIText("feedback.anchorFailed", "Nie można utworzyć punktu zaczepienia");
  base::Result<platform::PickFolderResult> picked = cfg_.FolderPicker->PickFolder(
      task, {.title = base::Sprintf(
                 UIText("picker.anchor", "Wybierz folder, w którym powstanie punkt zaczepienia „%s”"), name),
             .initial_dir = {}});
  if (!picked) return ReportActionError(task, key, failed_title, name + " — " + picked.error().Message());
  // Cancelling is the user's choice and ends the task with no message, unlike a picker error or a
  // path that is not absolute.
  if (picked->cancelled) return;
  const std::string path(base::TrimSpace(picked->path));
  if (path.empty() || path.front() != '/') {
    return ReportActionError(task, key, failed_title, name + " — wybrana ścieżka nie jest bezwzględna");
  }
  // The picker may have stayed open for long, so the repository is checked again before anything
  // is shown or created.
  if (!attachableRepository(server_id, repo_id, viewModel())) return;
  // Parent "/desk" and name "Plany" give "/desk/Plany". The repository id stands in when the name
  // has nothing usable left.
  const std::string anchor = base::CleanPath(path + "/" + AnchorFolderName(name, repo_id));

  platform::CloseProgress shown =
      // "progress.anchor" is a stage name the page gives no measure and no
      // words of its own (folder hydrations send it with theirs), so the
      // item carries its title and text in the program's language.
      ShowProgressKey(
          task, "progress.anchor", {{"name", name}, {"path", anchor}},
          UIText("pending.anchor", "Tworzenie punktu zaczepienia"),
          name + " — " + UIText("anchor.preparing", "oczekuję na wolny termin i przygotowuję folder wirtualny…"));
  // Closes the progress item on every return below, failures included.
  const base::ScopeExit close([&] { shown(); });
  const std::string action_id = StartProjectedAction({.ID = {},
                                                      .Kind = "create_anchor",
                                                      .RepoID = repo_id,
                                                      .ServerID = server_id,
                                                      .Label = UIText("pending.anchor", "Tworzenie punktu zaczepienia"),
                                                      .ExpectedRepoAttached = true});
  base::Result<std::string> started = createAnchorWhenReady(
      task, dynamic_cast<RepositoryAnchorCreator&>(*cfg_.RepositoryAttacher), server_id, repo_id, anchor);
  // The projected action is finished before the cancellation test, so a cancelled task leaves none
  // behind, yet reports no error.
  if (!started) {
    FinishProjectedAction(action_id);
    if (task.IsDone()) return;
    return ReportActionError(task, key, failed_title, name + " — " + ActionErrorBody(started.error()));
  }
  // The creation call's result is recorded with the folder before the wait on that same value
  // begins.
  SetPendingAttachment(server_id, repo_id, anchor, *started);
  if (!awaitAttachmentOutcome(task, server_id, repo_id, name, *started)) return FinishProjectedAction(action_id);
  AwaitProjectedAction(action_id);
  notifyInGroup(task, "repository-anchor." + repo_id,
                UIText("feedback.anchorCreated", "Utworzono punkt zaczepienia w Eksploratorze"), name + " — " + anchor,
                platform::kUrgencyNormal);
}

// Returns the creation call's value, or the error that ended the wait: cancellation, the deadline,
// a repository no longer offered, or any refusal other than busy.
base::Result<std::string> Controller::createAnchorWhenReady(const base::Context& ctx, RepositoryAnchorCreator& creator,
                                                            const std::string& server_id, const std::string& repo_id,
                                                            const std::string& local_path) {
  using std::chrono::nanoseconds;
  const nanoseconds configured = cfg_.CreationStatusPollTimeout;
  // Configuration can only shorten the wait: 30 s stays 30 s, while 300 s, zero or a negative
  // value gives 120 s.
  const nanoseconds limit =
      configured > nanoseconds(0) && configured < kLongestAdmissionWait ? configured : kLongestAdmissionWait;
  const nanoseconds pause =
      cfg_.CreationStatusPollInterval > nanoseconds(0) ? cfg_.CreationStatusPollInterval : kAdmissionPause;
  const base::Clock::TimePoint deadline = clock().Now() + limit;
  while (true) {
    if (ctx.IsDone()) return base::Fail(ctx.Err().error());
    const base::Clock::TimePoint now = clock().Now();
    if (now >= deadline) return base::Fail(errcat::New("head.anchor_wait_timeout").Err());
    const app::ViewModel view = viewModel();
    // Checked every round, so the wait stops early once the repository is no longer attachable or
    // the capability is no longer advertised.
    if (!attachableRepository(server_id, repo_id, view) || !followup::Advertises(view, kAnchorCapability)) {
      return base::Fail(errcat::New("head.folder_unavailable").Err());
    }
    // A call never gets more time than the wait has left: with 4 s to the deadline it is bound to
    // 4 s, not 10.
    auto [call, end_call] = base::Context::WithTimeout(ctx, std::min<nanoseconds>(deadline - now, kLongestCreateCall));
    base::Result<std::string> created = creator.CreateAnchor(call, server_id, repo_id, local_path);
    end_call();
    if (created) return created;
    // Only the busy refusal is worth repeating; any other error, including a call that ran out of
    // its own time, goes straight to the caller.
    if (!ErrorCodedAs(created.error(), "HEAD-2026", "head.anchor_busy")) return created;
    // The clock is read again because the call itself used up time. With 200 ms left the pause
    // shrinks from 500 ms to 200 ms; with nothing left the busy error is passed along with the
    // timeout.
    const nanoseconds waited = std::min<nanoseconds>(deadline - clock().Now(), pause);
    if (waited <= nanoseconds(0)) {
      return base::Fail(errcat::New("head.anchor_wait_timeout", {}, created.error()).Err());
    }
    if (!sleepFor(ctx, waited)) return base::Fail(ctx.Err().error());
  }
}

}  // namespace tavrel::actions
