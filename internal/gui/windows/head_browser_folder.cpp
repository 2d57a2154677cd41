// head_browser_folder.cpp: the server browser's folder-wide actions on a
// partial copy: download or release every file of a folder after the user
// confirmed the daemon's plan, the persistent release queue, and moves of a
// folder on the server. The daemon plans and does the work; the flow asks,
// checks that nothing changed under the question, retries while the folder
// is busy, re-plans a download whose folder changed, and reports.
#include <algorithm>
#include <chrono>

#include "internal/gui/windows/head_browser.hpp"
#include "pkg/base/ascii.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/scope_exit.hpp"
#include "pkg/base/uuid.hpp"

namespace tavrel::windows {

namespace cv1 = contract::v1;
using namespace std::chrono_literals;

namespace {

// Both the busy retries and the pause before a download is re-planned start from this delay.
// Doubled grows it to 0.5 s, 1 s, 2 s, 4 s, and then it stays at kLongestDelay, 5 s.
constexpr auto kFirstDelay = 500ms;
constexpr auto kLongestDelay = 5s;
constexpr auto kQueuePoll = 1s;
constexpr auto kQueuedInfo = 60s;
// 31 minutes. MoveFolder and RecoverMove use it for their own context, and MoveCall gives it
// afresh to each daemon call.
constexpr auto kMoveLimit = 1860s;

// A fingerprint is taken only as exactly 64 hex digits, so an empty or cut-off value from the
// daemon fails here before it is sent back or compared.
bool Fingerprint(std::string_view s) {
  return s.size() == 64 && std::ranges::all_of(s, [](char c) { return base::HexDigitValue(c) >= 0; });
}

// Code and key must both match. An error that carries no ResponseError, such as a timeout, is
// never a refusal and gives false.
bool Refusal(const base::Error& err, std::string_view code, std::string_view key) {
  const auto* refused = base::As<ipcclient::ResponseError>(err);
  return refused != nullptr && refused->body.code == code && refused->body.message_key == key;
}

// A refusal of the window's own, shown through the refusal path.
base::Error OwnRefusal(std::string_view code, std::string_view key) {
  // Built as a ResponseError, like a refusal from the daemon, so folderFailure and failure can
  // treat both alike.
  ipcclient::ResponseError r;
  r.body.code = std::string(code);
  r.body.message_key = std::string(key);
  return base::Error::WithPayload(r, r.Text());
}

std::chrono::nanoseconds Doubled(std::chrono::nanoseconds d) {
  return std::min<std::chrono::nanoseconds>(2 * d, kLongestDelay);
}

// A progress item closed on every way out.
struct OpenItem {
  // Empty means that no item is shown; the destructor then does nothing. folderPreview also reads
  // it to tell whether its wait item is already up.
  platform::CloseProgress close;
  ~OpenItem() {
    if (close) close();
  }
};

}  // namespace

// What the flow fixed before it asked the user. repo and focus are the state that later checks
// compare with; plan stays empty during the first preview and is set only after the user agreed.
struct HeadBrowserService::FolderRequest {
  HeadBrowserRepository repo;
  HeadBrowserContext focus;
  cv1::RepoAnchorPlanPayload payload;
  cv1::RepoAnchorPlan plan;  // the confirmed plan
};

// The plan that was really carried out and its result. After a re-plan this plan can be smaller
// than the confirmed one, and folderOutcome measures the result against it.
struct HeadBrowserService::FolderRun {
  cv1::RepoAnchorPlan plan;
  cv1::RepoAnchorBatchResult result;
};

// Compares the window's present focus with the one the request began from: the same context, copy
// path, server and repository, with batches still offered. A release also needs can_release. It
// runs before every attempt, so a retry cannot act for a repository the user has left.
base::Status HeadBrowserService::folderCurrent(const HeadBrowserContext& focus, std::string_view action,
                                               const HeadBrowserRepository& repo) const {
  base::Result<HeadBrowserRepository> now = focused();
  const bool same = now && Context() == focus && now->can_batch && now->local_path == repo.local_path &&
                    now->server_id == repo.server_id && now->repo_id == repo.repo_id &&
                    (action != "release" || now->can_release);
  if (!same) return base::Fail(OwnRefusal("HEAD-2001", "head.forbidden"));
  return base::Ok();
}

base::Status HeadBrowserService::waitFolder(const base::Context& ctx, std::chrono::nanoseconds delay) const {
  // A host may supply its own wait; otherwise the context sleeps. An error from either ends the
  // caller's loop.
  if (host_.wait) return host_.wait(ctx, delay);
  return ctx.Sleep(std::chrono::duration_cast<base::Clock::Duration>(delay));
}

// Repeats call for as long as the daemon answers HEAD-2018 with head.folder_busy. There is no
// limit on attempts: the loop ends by a success, another error, a failed guard or the end of ctx,
// so ctx needs a deadline.
template <class T>
base::Result<T> HeadBrowserService::folderCallWhileBusy(const base::Context& ctx,
                                                        const std::function<base::Status()>& guard,
                                                        const std::function<base::Status()>& waiting,
                                                        const std::function<base::Result<T>()>& call) const {
  std::chrono::nanoseconds delay = kFirstDelay;
  for (;;) {
    // The time limit and the guard are tested again on every turn, since both can change during
    // the wait.
    TAVREL_TRY(ctx.Err());
    TAVREL_TRY(guard());
    base::Result<T> got = call();
    if (got || !Refusal(got.error(), "HEAD-2018", "head.folder_busy")) return got;
    // Called only after a busy answer, so a call that succeeds at once shows no wait item. It runs
    // on each busy turn and has to cope with being repeated.
    if (waiting) TAVREL_TRY(waiting());
    TAVREL_TRY(waitFolder(ctx, delay));
    delay = Doubled(delay);
  }
}

// Turns an error of the flow into the text shown to the user. A deadline is checked first, because
// a daemon call cut off by the limit may return an error of another kind; ctx is therefore asked
// as well as err.
base::Error HeadBrowserService::folderFailure(const base::Context& ctx, const base::Error& err) const {
  // The flow's own time limit, whether the busy loop or a daemon call met it.
  const bool deadline = base::Is(err, base::ErrDeadlineExceeded()) ||
                        (ctx.IsDone() && base::Is(ctx.Err().error(), base::ErrDeadlineExceeded()));
  if (deadline) return rendered("HEAD-2021", "head.folder_wait_timeout");
  return failure(err, "HEAD-2006", "head.materialize_failed");
}

base::Result<cv1::RepoAnchorPlan> HeadBrowserService::folderPreview(const base::Context& ctx, bool explain_wait,
                                                                    const FolderRequest& req) const {
  // The pointer is used without a test here; FolderAction has already turned away a daemon that
  // lacks this interface.
  auto* batch = dynamic_cast<HeadBrowserBatchDaemon*>(daemon_);
  OpenItem wait_item;
  const std::function<base::Status()> waiting = [&]() -> base::Status {
    // A set close means the item is already shown, so several busy turns give one item. A re-plan
    // passes explain_wait as false and shows none.
    if (!explain_wait || wait_item.close || host_.progress == nullptr) return base::Ok();
    platform::ProgressRequest item;
    item.presentation_key = "progress.anchorFolder.wait";
    item.presentation_args = {{"path", req.repo.name}};
    item.title = "Czekam na zakończenie zapisu…";
    item.text = "Folder kończy bieżący zapis. Tavrel poczeka i ponowi działanie.";
    // wait_item belongs to folderPreview, so the item is gone before FolderAction puts its
    // question.
    wait_item.close = TAVREL_TRY(host_.progress->ShowProgress(ctx, item));
    return base::Ok();
  };
  base::Result<cv1::RepoAnchorPlan> plan = folderCallWhileBusy<cv1::RepoAnchorPlan>(
      ctx, [&] { return folderCurrent(req.focus, req.payload.Action, req.repo); }, waiting,
      [&] { return batch->AnchorPlan(ctx, req.payload); });
  if (!plan) return base::Fail(folderFailure(ctx, plan.error()));
  return plan;
}

// Runs the whole flow: plan, question, check, work, report. A default FolderAnswer is returned
// when the copy offers no batches or the path is not a folder; every outcome dealt with here sets
// handled to true.
base::Result<HeadBrowserService::FolderAnswer> HeadBrowserService::FolderAction(const std::string& path,
                                                                                const std::string& action,
                                                                                const HeadBrowserRepository& repo) {
  if (!repo.can_batch) return FolderAnswer{};
  if (dynamic_cast<HeadBrowserBatchDaemon*>(daemon_) == nullptr) {
    return base::Fail(rendered("HEAD-2014", "head.release_unavailable"));
  }
  // The focus is taken before the first daemon call, so a change of view during planning is
  // noticed as well as one during the question.
  FolderRequest req{.repo = repo,
                    .focus = Context(),
                    .payload = {.ServerID = repo.server_id, .RepoID = repo.repo_id, .Path = path, .Action = action},
                    .plan = {}};
  // One limit covers planning, the question and the work together; time the user spends on the
  // question is taken from the work.
  auto [ctx, cancel] = base::Context::WithTimeout(
      base::Context::Background(), std::chrono::duration_cast<base::Clock::Duration>(host_.folder_limit));
  base::ScopeExit done([&] { cancel(); });

  const cv1::RepoAnchorPlan plan = TAVREL_TRY(folderPreview(ctx, /*explain_wait=*/true, req));
  if (!plan.Directory) return FolderAnswer{};
  // A plan with impossible counts or a malformed fingerprint is refused before the user sees it,
  // as its fingerprint will stand for the user's consent.
  if (plan.Files < 0 || plan.Bytes < 0 || !Fingerprint(plan.Fingerprint)) {
    return base::Fail(rendered("HEAD-2006", "head.materialize_failed"));
  }
  const cv1::RepoHeadWriteResult attached{
      .LocalPath = repo.local_path, .Path = path, .State = "attached", .OperationID = {}};
  // Nothing to do means no question and no batch call. The counts 0 and 0 are those
  // FolderCompletionInfo words as no work.
  if (plan.Files == 0) {
    if (host_.folder_complete) host_.folder_complete(ctx, action, 0, 0);
    return FolderAnswer{.result = attached, .handled = true};
  }
  // Without a way to ask, the action fails; it never goes on unconfirmed.
  if (host_.prompter == nullptr) {
    return base::Fail(text("headBrowser.confirmUnavailable", "Potwierdzenie działania jest niedostępne"));
  }
  platform::ConfirmRequest ask;
  ask.presentation_key = "confirm.anchorFolder." + action;
  ask.presentation_args = {
      {"files", std::to_string(plan.Files)}, {"bytes", std::to_string(plan.Bytes)}, {"path", path}};
  ask.title = "Folder Tavrel";
  ask.text = base::Sprintf("%s: %d plików, %d B", path, plan.Files, plan.Bytes);
  ask.confirm_text = "Kontynuuj";
  ask.cancel_text = "Anuluj";
  const bool yes = TAVREL_TRY(host_.prompter->Confirm(ctx, ask));
  // Declining is a handled result with the state cancelled, not an error.
  if (!yes) {
    return FolderAnswer{.result = {.LocalPath = {}, .Path = {}, .State = "cancelled", .OperationID = {}},
                        .handled = true};
  }
  // The question can stay open for long, so the focus is read again before anything is changed.
  // can_release is not compared here; folderCurrent does that for a release before the work is
  // sent.
  const HeadBrowserRepository now = TAVREL_TRY(focused());
  if (Context() != req.focus || !now.can_batch || now.local_path != repo.local_path ||
      now.server_id != repo.server_id || now.repo_id != repo.repo_id) {
    return base::Fail(rendered("HEAD-2001", "head.forbidden"));
  }
  // From here on the confirmed plan is the upper bound for the work; folderExecute compares each
  // new plan with it.
  req.plan = plan;
  FolderRun run;
  {
    // The inner scope closes the progress item before folderOutcome reports, and also when
    // folderExecute fails.
    OpenItem item;
    if (host_.progress != nullptr) {
      platform::ProgressRequest show;
      show.presentation_key = "progress.anchorFolder." + action;
      show.presentation_args = {{"files", std::to_string(plan.Files)}, {"path", repo.name}};
      show.title = action == "release" ? "Zwalnianie miejsca…" : "Pobieranie plików…";
      show.text = base::Sprintf("%s — %d plików. Poczekaj na zakończenie działania.", repo.name, plan.Files);
      item.close = TAVREL_TRY(host_.progress->ShowProgress(ctx, show));
    }
    run = TAVREL_TRY(folderExecute(ctx, req));
  }
  return folderOutcome(ctx, req, run);
}

// Sorts a run into three ends: a queued release whose result is still open, a complete run, and
// anything else, which becomes an error with the counts reached.
base::Result<HeadBrowserService::FolderAnswer> HeadBrowserService::folderOutcome(const base::Context& ctx,
                                                                                 const FolderRequest& req,
                                                                                 const FolderRun& run) const {
  const cv1::RepoAnchorBatchResult& r = run.result;
  const std::string& action = req.payload.Action;
  if (r.State == "queued" || r.State == "queue_unknown") {
    if (host_.folder_complete) {
      // The information outlives the flow's own limit.
      auto [info_ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kQueuedInfo);
      base::ScopeExit done([&] { cancel(); });
      // No file is reported as completed, because the end of the work was not seen.
      // FolderCompletionInfo leaves both counts out for these two actions.
      host_.folder_complete(info_ctx, r.State == "queued" ? "releaseQueued" : "releaseUnknown", 0, run.plan.Files);
    }
    return FolderAnswer{
        .result = {.LocalPath = req.repo.local_path, .Path = req.payload.Path, .State = r.State, .OperationID = {}},
        .handled = true};
  }
  // Success needs the state and both counts. With 12 planned files, attached with 11 of 12
  // completed falls through to the partial message.
  if (r.State == "attached" && r.Completed == run.plan.Files && r.Total == run.plan.Files) {
    if (host_.folder_complete) host_.folder_complete(ctx, action, r.Completed, r.Total);
    return FolderAnswer{.result = {.LocalPath = r.LocalPath, .Path = r.Path, .State = r.State, .OperationID = {}},
                        .handled = true};
  }
  std::string msg = base::Sprintf(
      text("headBrowser.folderPartial",
           "Przerwano działanie: ukończono %d z %d plików. Gotowe pliki pozostają zachowane; odśwież widok przed "
           "ponowieniem."),
      r.Completed, r.Total);
  // The daemon's reason goes on a second line. Without a renderer the bare code and key are shown,
  // so the reason is not lost.
  if (!r.FailureKey.empty()) {
    platform::StringMap args;
    if (!r.FailurePath.empty()) args["path"] = r.FailurePath;
    msg += "\n" + (host_.render ? host_.render(r.FailureCode, r.FailureKey, args) : r.FailureCode + " " + r.FailureKey);
  }
  return base::Fail(std::move(msg));
}

// The capability counts only in a connected view that is not stale; otherwise folderExecute sends
// a release as a direct batch.
bool HeadBrowserService::releaseQueueOffered() const {
  const HeadBrowserView v = view();
  return v.connected && !v.stale && v.Has("repo.anchor_release_queue");
}

// Carries out the confirmed plan. A release goes through the queue where that is offered; all
// other work is sent as a batch, and a download whose folder changed meanwhile is planned again
// and retried without a new question.
base::Result<HeadBrowserService::FolderRun> HeadBrowserService::folderExecute(const base::Context& ctx,
                                                                              const FolderRequest& req) const {
  if (req.payload.Action == "release" && releaseQueueOffered() &&
      dynamic_cast<HeadBrowserReleaseQueueDaemon*>(daemon_) != nullptr) {
    return queuedFolderRelease(ctx, req);
  }
  auto* batch = dynamic_cast<HeadBrowserBatchDaemon*>(daemon_);
  cv1::RepoAnchorPlan plan = req.plan;
  std::chrono::nanoseconds replan = kFirstDelay;
  for (;;) {
    // Built anew on each turn, since a re-plan brings a new fingerprint and the batch must name
    // the plan it carries out.
    const cv1::RepoAnchorBatchPayload payload{.RepoAnchorPlanPayload = req.payload, .Fingerprint = plan.Fingerprint};
    base::Result<cv1::RepoAnchorBatchResult> got = folderCallWhileBusy<cv1::RepoAnchorBatchResult>(
        ctx, [&] { return folderCurrent(req.focus, req.payload.Action, req.repo); }, nullptr,
        [&] { return batch->AnchorBatch(ctx, payload); });
    if (got) return FolderRun{.plan = plan, .result = std::move(*got)};
    // Only a download is planned again; a release of a changed folder ends with the refusal. The
    // confirmed selection fingerprint must be well formed too, because the check on the new plan
    // rests on it.
    const bool changed = req.payload.Action == "download" && Refusal(got.error(), "HEAD-2017", "head.folder_changed") &&
                         Fingerprint(req.plan.SelectionFingerprint);
    if (!changed) return base::Fail(folderFailure(ctx, got.error()));
    // This delay grows across re-plans, while the busy delay inside folderCallWhileBusy starts
    // over with each call.
    if (base::Status st = waitFolder(ctx, replan); !st) return base::Fail(folderFailure(ctx, st.error()));
    const cv1::RepoAnchorPlan fresh = TAVREL_TRY(folderPreview(ctx, /*explain_wait=*/false, req));
    // The work may only shrink: the same selection, no more than confirmed.
    const bool narrower = fresh.Directory && Fingerprint(fresh.Fingerprint) &&
                          fresh.SelectionFingerprint == req.plan.SelectionFingerprint && fresh.Files >= 0 &&
                          fresh.Bytes >= 0 && fresh.Files <= req.plan.Files && fresh.Bytes <= req.plan.Bytes;
    if (!narrower) return base::Fail(rendered("HEAD-2017", "head.folder_changed"));
    plan = fresh;
    replan = Doubled(replan);
    // The folder no longer needs any work, so the run ends as attached without another batch call.
    if (plan.Files == 0) {
      cv1::RepoAnchorBatchResult done;
      done.State = "attached";
      done.LocalPath = req.repo.local_path;
      done.Path = req.payload.Path;
      return FolderRun{.plan = plan, .result = done};
    }
  }
}

// Hands the release to the daemon's queue and polls it until it ends or ctx does. Once the request
// may have been accepted it is never sent again; only its status is asked for.
base::Result<HeadBrowserService::FolderRun> HeadBrowserService::queuedFolderRelease(const base::Context& ctx,
                                                                                    const FolderRequest& req) const {
  auto* queue = dynamic_cast<HeadBrowserReleaseQueueDaemon*>(daemon_);
  if (base::Status st = folderCurrent(req.focus, "release", req.repo); !st) {
    return base::Fail(folderFailure(ctx, st.error()));
  }
  // The ID is chosen here before sending, so the status can be asked for even if the answer to the
  // request is lost.
  const std::string intent = base::Uuid::NewRandom().String();
  cv1::RepoAnchorQueuePayload payload;
  payload.RepoAnchorBatchPayload = {.RepoAnchorPlanPayload = req.payload, .Fingerprint = req.plan.Fingerprint};
  payload.IntentID = intent;
  payload.Files = req.plan.Files;
  const cv1::RepoAnchorQueueStatusPayload status{
      .ServerID = req.repo.server_id, .RepoID = req.repo.repo_id, .IntentID = intent};
  base::Result<cv1::RepoAnchorQueueResult> got = queue->AnchorReleaseQueue(ctx, payload);
  if (!got) {
    const auto* refused = base::As<ipcclient::ResponseError>(got.error());
    // These refusals are taken as proof that nothing was queued, so they end the flow as errors.
    // Any other failure, such as a broken connection, leaves the outcome open and is followed by a
    // status query.
    const bool not_queued =
        refused != nullptr &&
        (refused->body.code == "HEAD-2014" || refused->body.code == "HEAD-2017" || refused->body.code == "HEAD-2024" ||
         refused->body.code == "HEAD-2001" || refused->body.message_key == "proto.invalid_payload");
    if (not_queued) return base::Fail(folderFailure(ctx, got.error()));
    got = queue->AnchorReleaseQueueStatus(ctx, status);
  }
  // Used for the two ends where the result is not known: queue_unknown and queued.
  cv1::RepoAnchorBatchResult open_outcome;
  open_outcome.Path = req.payload.Path;
  open_outcome.LocalPath = req.repo.local_path;
  for (;;) {
    // Holds for the first status query and for every later poll: one failed query ends the
    // polling. It is returned as a run, not an error, so that folderOutcome tells the user to
    // check rather than to repeat.
    if (!got) {
      open_outcome.State = "queue_unknown";
      return FolderRun{.plan = req.plan, .result = open_outcome};
    }
    const cv1::RepoAnchorBatchResult& r = got->RepoAnchorBatchResult;
    // Each answer must be about this very request: the same intent, repository, path and copy, and
    // a total equal to the confirmed files. With 12 confirmed, a total of 11 or 13 completed is
    // rejected.
    const bool same = got->IntentID == intent && got->ServerID == req.repo.server_id &&
                      got->RepoID == req.repo.repo_id && r.Path == req.payload.Path &&
                      r.LocalPath == req.repo.local_path && r.Total == req.plan.Files && r.Completed >= 0 &&
                      r.Completed <= r.Total;
    if (!same) return base::Fail(folderFailure(ctx, base::Error::New("invalid release queue response")));
    // A failed release is returned as a run too; folderOutcome then reports how many files were
    // done and the daemon's reason.
    if (r.State == "attached" || r.State == "failed") return FolderRun{.plan = req.plan, .result = r};
    if (r.State != "queued" && r.State != "running") {
      return base::Fail(folderFailure(ctx, base::Error::New("unknown release queue state")));
    }
    // A failed wait, as when the flow's limit is reached, stops only the watching. The last answer
    // said queued or running, so the release is reported as queued.
    if (!waitFolder(ctx, kQueuePoll)) {
      open_outcome.State = "queued";
      return FolderRun{.plan = req.plan, .result = open_outcome};
    }
    got = queue->AnchorReleaseQueueStatus(ctx, status);
  }
}

// Chooses the wording by action first and counts second. The two release states come first because
// their counts, such as 0 of 12, would otherwise read as a finished action.
platform::InfoRequest HeadBrowserService::FolderCompletionInfo(std::string_view action, int64_t completed,
                                                               int64_t total) {
  platform::InfoRequest info;
  if (action == "releaseQueued" || action == "releaseUnknown") {
    info.presentation_key = "info.anchorFolder." + std::string(action);
    info.title = "Zwalnianie miejsca";
    info.text = "Sprawdź wynik w dzienniku Tavrel. Nie ponawiaj potwierdzonej operacji w ciemno.";
    return info;
  }
  info.presentation_args = {{"done", std::to_string(completed)}, {"total", std::to_string(total)}};
  info.title = "Folder Tavrel";
  // Both counts must be zero; 0 of 5 takes the ordinary completion text.
  if (completed == 0 && total == 0) {
    info.presentation_key = "info.anchorFolder." + std::string(action) + ".noWork";
    info.text = "Nie ma plików wymagających tego działania. Niczego nie zmieniono.";
  } else {
    info.presentation_key = "info.anchorFolder." + std::string(action);
    info.text = base::Sprintf("Działanie zakończone: %d z %d plików.", completed, total);
  }
  return info;
}

// --- moves ------------------------------------------------------------------

namespace {

// Runs one daemon call under a context of its own, so time spent on the question in MoveFolder
// does not shorten the call.
template <class T, class Call>
base::Result<T> MoveCall(Call&& call) {
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kMoveLimit);
  base::ScopeExit done([&] { cancel(); });
  return call(ctx);
}

}  // namespace

// Plans the move, asks, checks the focus again and then sends it. Returns cancelled if the user
// declines and moved on success; every other end is an error.
base::Result<std::string> HeadBrowserService::MoveFolder(const std::string& source, const std::string& destination) {
  std::function<void()> finish = TAVREL_TRY(admit());
  // finish, handed out by admit, is called on every way out, including the early returns below.
  base::ScopeExit end([&] { finish(); });
  const HeadBrowserRepository repo = TAVREL_TRY(focused());
  auto* move = dynamic_cast<HeadBrowserMoveDaemon*>(daemon_);
  // The prompter and the progress display are required before anything is planned, so a move
  // cannot reach the server unconfirmed or without its progress item.
  if (move == nullptr || !repo.can_move || host_.prompter == nullptr || host_.progress == nullptr) {
    return base::Fail(rendered("HEAD-2020", "head.folder_unavailable"));
  }
  const HeadBrowserContext focus = Context();
  // This context serves the question and the progress item; the two daemon calls get their own
  // from MoveCall.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kMoveLimit);
  base::ScopeExit done([&] { cancel(); });
  const cv1::RepoAnchorMoveSelection selection{
      .ServerID = repo.server_id, .RepoID = repo.repo_id, .Source = source, .Destination = destination};
  base::Result<cv1::RepoAnchorMovePlan> plan =
      MoveCall<cv1::RepoAnchorMovePlan>([&](const base::Context& c) { return move->AnchorMovePlan(c, selection); });
  if (!plan) return base::Fail(failure(plan.error(), "HEAD-2025", "head.move_refused"));
  // The plan must repeat the folders that were asked for, since the question shows these names
  // while the fingerprint sent later stands for the plan.
  if (plan->Source != source || plan->Destination != destination || !Fingerprint(plan->Fingerprint)) {
    return base::Fail(rendered("HEAD-2025", "head.move_refused"));
  }
  platform::ConfirmRequest ask;
  ask.presentation_key = "confirm.anchorMove";
  ask.presentation_args = {{"source", source}, {"destination", destination}};
  ask.title = "Przenieść folder?";
  ask.text = base::Sprintf("%s → %s\nZmiana zostanie opublikowana na serwerze bez pobierania zdalnych plików.", source,
                           destination);
  ask.confirm_text = "Przenieś";
  ask.cancel_text = "Anuluj";
  if (!TAVREL_TRY(host_.prompter->Confirm(ctx, ask))) return std::string("cancelled");
  const HeadBrowserRepository now = TAVREL_TRY(focused());
  // Nothing has been sent yet, so a changed focus or copy ends the flow here with no move made.
  if (Context() != focus || !now.can_move || now.local_path != repo.local_path) {
    return base::Fail(rendered("HEAD-2001", "head.forbidden"));
  }
  platform::ProgressRequest show;
  show.presentation_key = "progress.anchorMove";
  show.presentation_args = {{"source", source}, {"destination", destination}};
  show.title = "Przenoszenie folderu…";
  show.text = "Poczekaj na potwierdzenie zmiany na serwerze i w tym folderze.";
  OpenItem item{TAVREL_TRY(host_.progress->ShowProgress(ctx, show))};
  // Sends the fingerprint of the plan the user confirmed along with the same selection.
  const cv1::RepoAnchorMovePayload payload{.RepoAnchorMoveSelection = selection, .Fingerprint = plan->Fingerprint};
  base::Result<cv1::RepoAnchorMoveResult> moved =
      MoveCall<cv1::RepoAnchorMoveResult>([&](const base::Context& c) { return move->AnchorMove(c, payload); });
  if (!moved) return base::Fail(failure(moved.error(), "HEAD-2025", "head.move_refused"));
  if (moved->State != "moved") return base::Fail(rendered("HEAD-2025", "head.move_refused"));
  return moved->State;
}

// Asks the daemon how an earlier move ended. There is no question to the user, so no prompter is
// needed, and the state comes back just as the daemon gave it.
base::Result<std::string> HeadBrowserService::RecoverMove() {
  std::function<void()> finish = TAVREL_TRY(admit());
  base::ScopeExit end([&] { finish(); });
  const HeadBrowserRepository repo = TAVREL_TRY(focused());
  auto* move = dynamic_cast<HeadBrowserMoveDaemon*>(daemon_);
  if (move == nullptr || !repo.can_move || host_.progress == nullptr) {
    return base::Fail(rendered("HEAD-2020", "head.folder_unavailable"));
  }
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kMoveLimit);
  base::ScopeExit done([&] { cancel(); });
  platform::ProgressRequest show;
  show.presentation_key = "progress.anchorMoveRecovery";
  show.title = "Sprawdzanie przeniesienia…";
  show.text = "Tavrel sprawdza poprzedni wynik. Nie wysyła ponownie przeniesienia.";
  OpenItem item{TAVREL_TRY(host_.progress->ShowProgress(ctx, show))};
  // Source and destination stay empty: the request names only the repository, not the folders of
  // the earlier move.
  const cv1::RepoAnchorMoveSelection selection{
      .ServerID = repo.server_id, .RepoID = repo.repo_id, .Source = {}, .Destination = {}};
  base::Result<cv1::RepoAnchorMoveResult> got = MoveCall<cv1::RepoAnchorMoveResult>(
      [&](const base::Context& c) { return move->AnchorMoveRecover(c, selection); });
  if (!got) return base::Fail(failure(got.error(), "HEAD-2019", "head.folder_recovery_required"));
  return got->State;
}

}  // namespace tavrel::windows
