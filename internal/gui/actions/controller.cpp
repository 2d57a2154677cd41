// controller.cpp: the loop, the pause of the display watchdog, the dispatch
// and operation-key tables, the counted action tasks and the pending
// attachments.
#include "internal/gui/actions/controller.hpp"

#include <algorithm>

#include "pkg/base/format.hpp"
#include "pkg/base/scope_exit.hpp"
#include "pkg/base/unicode.hpp"

namespace tavrel::actions {

namespace {

// Kinds outside these lengths are dropped before the table is read.
constexpr size_t kShortestKind = 4;
// The bounds match the shortest and the longest kind, "lock" with 4 characters and
// "resolve_commit_recovery" with 23. A new kind outside them needs the bound moved, or dispatch
// drops it before looking at the table.
constexpr size_t kLongestKind = 23;

}  // namespace

// Names the kinds of intent, including those without a handler, such as "lock". Being listed here
// does not make a kind work; it also needs a row in the dispatch table.
const std::vector<std::string_view>& IntentKinds() {
  static const std::vector<std::string_view> kinds = {
      "lock",
      "unlock",
      "journal",
      "publish",
      "activate",
      "settings",
      "reconnect",
      "ack_notice",
      "pause_sync",
      "resume_sync",
      "recoveries",
      "open_folder",
      "server_info",
      "update_plan",
      "update_apply",
      "browse_shelf",
      "explorer_add",
      "reservations",
      "create_anchor",
      "detach_server",
      "locate_folder",
      "repair_anchor",
      "browse_history",
      "restart_tavrel",
      "shutdown_tavrel",
      "set_realm_alias",
      "explorer_detach",
      "resolve_intents",
      "retry_lifecycle",
      "dismiss_recovery",
      "pause_repository",
      "resume_repository",
      "attach_repository",
      "create_repository",
      "detach_repository",
      "delete_repository",
      "download_recovery",
      "rename_unportable",
      "review_quarantine",
      "pair_mobile_device",
      "accept_lock_release",
      "dismiss_lock_release",
      "request_lock_release",
      "release_reservation",
      "revoke_public_share",
      "revoke_public_shares",
      "manage_public_shares",
      "resolve_commit_recovery",
  };
  return kinds;
}

// The rows that have an operation; the later actions add theirs here.
const std::vector<Controller::DispatchRow>& Controller::dispatchTable() {
  // Built once on first use. Each kind has one row, so the order of the rows has no effect on
  // dispatch.
  static const std::vector<DispatchRow> rows = {
      {"journal", &Controller::onJournal},
      {"settings", &Controller::onSettings},
      {"reconnect", &Controller::onReconnect},
      {"recoveries", &Controller::onRecoveries},
      {"browse_history", &Controller::onBrowseHistory},
      // Repository creation.
      {"create_repository", &Controller::onCreateRepository},
      // Attaching repositories.
      {"attach_repository", &Controller::onAttachRepository},
      // Locating a moved working copy.
      {"locate_folder", &Controller::onLocateFolder},
      // Detach and delete, server detach.
      {"detach_server", &Controller::onDetachServer},
      {"detach_repository", &Controller::onDetachRepository},
      {"delete_repository", &Controller::onDeleteRepository},
      {"retry_lifecycle", &Controller::onRetryLifecycle},
      // Explorer detach and anchor repair.
      {"explorer_detach", &Controller::onExplorerDetach},
      {"repair_anchor", &Controller::onRepairAnchor},
      // Explorer anchors and Explorer add.
      {"create_anchor", &Controller::onCreateAnchor},
      {"explorer_add", &Controller::onExplorerAdd},
  };
  return rows;
}

// Derived from the dispatch table, so a new row shows up here without a second edit. The
// transparent comparison lets callers look up a string_view without building a string.
const std::set<std::string, std::less<>>& OperatedKinds() {
  static const std::set<std::string, std::less<>> kinds = [] {
    std::set<std::string, std::less<>> out;
    for (const auto& row : Controller::dispatchTable()) out.emplace(row.kind);
    return out;
  }();
  return kinds;
}

// Gives the name under which an operation excludes itself: while a key is held, beginOperation
// refuses the same key. What the key contains therefore decides what may run side by side.
// Creating anchors for two repositories of s1 is possible, connecting two batches to s1 is not.
// Parts an operation does not use are ignored.
std::string OperationKey(StartOperation op, const KeyParts& p) {
  using S = StartOperation;
  const std::string& s = p.server;
  const std::string& r = p.repository;
  switch (op) {
    case S::kJournal: return "journal";
    case S::kSettings: {
      // Grows with what is known: "settings", "settings:s1" or "settings:s1:docs". Dialogs for
      // different targets thus have different keys.
      std::string key = "settings";
      if (!s.empty()) key += ":" + s;
      if (!r.empty()) key += ":" + r;
      return key;
    }
    case S::kRecoverySettings: return "recoveries";
    case S::kRecoveryDownload: return "recovery-download:" + p.operation;
    case S::kRecoveryDismiss: return "recovery-dismiss:" + p.operation;
    case S::kRealmRemoval: return "remove-realm:" + s;
    case S::kRepairRepositoryLifecycle: return "repair-lifecycle:" + s + ":" + r;
    case S::kLocateRepository: return "locate-repository:" + s + ":" + r;
    case S::kMoveRepository: return "move-repository:" + s + ":" + r;
    case S::kConnectRepositories: return "connect-repositories:" + s;
    case S::kCreateAnchor: return "create-anchor:" + s + ":" + r;
    case S::kDetachServer: return "detach-server:" + s;
    case S::kDetachRepositoryMode: return "detach:" + s + ":" + r;
    case S::kLoadDump: return "load-dump:" + s + ":" + r;
    case S::kManageRealmGrants: return "realm-grants." + s + "." + r;
    case S::kManagePublicShares: return "public-shares." + s + "." + r;
    case S::kRevokePublicShare: return "public-share-revoke." + s + "." + p.channel;
    case S::kRevokePublicShares: return "public-shares-revoke." + s;
    case S::kManageUploadChannels:
    case S::kBrowseShelf:  // the shelf's parent repository: one key with its channel window
      return "upload-channels." + s + "." + r;
    case S::kReviewQuarantine: return "quarantine." + s + "." + r;
    case S::kSetRealmVisibility: return "realm-visibility." + s;
    case S::kSetSessionTimeout: return "session-timeout." + s;
    case S::kSetRealmBranding: return "realm-branding." + s;
    case S::kRealmAlias: return "realm-alias:" + s;
    case S::kSetEditingPolicy: return "editing-policy." + s + "." + r;
    case S::kStackLifecycle: return "stack-lifecycle";
    case S::kUpdate: return "update";
    case S::kActivation: return "activate";
    case S::kCreateRepositoryAt: return "create-repository:" + s;
    case S::kPairMobileDevice: return "pair-mobile:" + s;
    // Built from the repository alone, so equal repository IDs on two servers share one key, here
    // and for locking below.
    case S::kOpenFolder: return "open:" + r;
    case S::kLockUnlock: return "mutate:" + r;
    case S::kReservations: return "reservations";
    case S::kReservationRelease: return "release-reservation:" + p.reservation;
    case S::kLockReleaseRequest: return "request-lock-release:" + p.reservation;
    case S::kLockReleaseDecision: return "decide-lock-release:" + p.request;
    case S::kRepairAnchor: return "repair-anchor:" + s + ":" + r;
    case S::kExplorerAdd: return "explorer-add";
    case S::kExplorerDetach: return "explorer-detach";
    case S::kExplorerShortcut: return "explorer-shortcut." + s + "." + r;
    case S::kResolveCommitRecovery: return "resolve-commit-recovery:" + s + ":" + r;
    case S::kResolveIntents: return "resolve-intents:" + s + ":" + r;
    case S::kRepoPause: return "repo-pause:" + s + ":" + r;
    case S::kSyncPause: return "sync-pause";
    case S::kWCConversion: return "wc-conversion:" + s + ":" + r;
  }
  // Reached only by a value outside the enumeration. The switch has no default, so a compiler can
  // warn when a new operation has no key.
  return {};
}

// Takes the display name, or the ID if the name is blank or just "/", trimmed either way. The
// result is empty when neither can be used, so callers must allow for that.
std::string RepositoryLabel(const app::RepoViewModel& repo) {
  for (std::string_view candidate : {std::string_view(repo.DisplayName), std::string_view(repo.ID)}) {
    const std::string_view trimmed = base::TrimSpace(candidate);
    if (!trimmed.empty() && trimmed != "/") return std::string(trimmed);
  }
  return {};
}

// A question from PauseIfIdle to the loop. The first signal says the loop has accepted it and will
// answer, the second that the answer can be read. It is shared, so it outlives a caller that
// returns while the loop is still finishing.
struct Controller::PauseRequest {
  base::Signal taken;
  base::Signal answered;
  bool answer = false;  // written before answered fires
};

Controller::Controller(Config cfg) : cfg_(std::move(cfg)) {}

// Running tasks use this object, so it must not go away before the last of them has ended.
Controller::~Controller() { tasks_.Wait(); }

base::Clock& Controller::clock() const { return cfg_.Clock ? *cfg_.Clock : *base::Clock::Real(); }

// Returns true when the time has passed and false when the context ended first. It goes through
// the configured clock, so a test clock controls every wait made here.
bool Controller::sleepFor(const base::Context& ctx, std::chrono::nanoseconds d) const {
  base::Signal due;
  base::Timer timer = clock().AfterFunc(clock().Now() + d, [due] { due.Fire(); });
  return base::Wait(ctx, {&due}).has_value();
}

app::ViewModel Controller::viewModel() const { return cfg_.ViewModel ? cfg_.ViewModel() : app::ViewModel{}; }

// Handles intents and pause requests on one thread, which is what lets a pause be decided without
// an intent being dispatched at the same moment. It ends when the context ends or the queue is
// closed and empty.
void Controller::Run(const base::Context& ctx) {
  const base::Context loop = runtime::WithLifetime(ctx, &tasks_);
  // However the loop ends, Run returns only after every action task.
  const base::ScopeExit wait_for_tasks([this] { tasks_.Wait(); });
  while (true) {
    // Without a queue this signal never fires, so the loop serves pause requests only and the uses
    // of the queue below are not reached.
    const base::Signal intents = cfg_.Intents ? cfg_.Intents->Ready() : base::Signal::Never();
    const base::Signal pauses = pause_wake_.Ready();
    base::Result<size_t> woke = base::Wait(ctx, {&intents, &pauses});
    if (!woke) return;
    // The index follows the order given to Wait: 0 for intents, 1 for pauses.
    if (*woke == 1) {
      // Taken before the requests are answered. A request added during the answering signals again
      // and wakes the loop once more; taking it afterwards could swallow that signal.
      pause_wake_.Take();
      answerPauses();
      continue;
    }
    std::optional<tray::Intent> intent = cfg_.Intents->TryReceive();
    if (!intent) {
      // Looked at only when nothing could be received, so intents queued before the closing are
      // still handled.
      if (cfg_.Intents->Closed()) return;
      continue;
    }
    // Intents that arrive during a pause are discarded, not kept for later.
    if (paused_.load()) continue;
    dispatch(loop, *intent);
  }
}

void Controller::answerPauses() {
  while (true) {
    std::shared_ptr<PauseRequest> request;
    {
      std::lock_guard lock(pause_mu_);
      if (pause_requests_.empty()) return;
      request = std::move(pause_requests_.front());
      pause_requests_.pop_front();
      // Taken under the lock, so that a caller giving up either withdraws
      // its request first or waits for this answer.
      request->taken.Fire();
    }
    // A waiting intent counts as work although no task has started for it yet. Pausing now would
    // lose it, because the loop drops intents while paused.
    const bool queued = cfg_.Intents && cfg_.Intents->Size() > 0;
    // Once set, the pause lasts until Resume, so a further request during it is answered with true
    // as well. Otherwise it takes an empty queue and no running task.
    if (!paused_.load() && !queued && task_count_.load() == 0) paused_.store(true);
    request->answer = paused_.load();
    request->answered.Fire();
  }
}

// Blocks until the loop has decided or the context ends, so it must not be called on the loop's
// own thread, which would wait for itself. True means the controller is paused and the caller has
// to call Resume.
bool Controller::PauseIfIdle(const base::Context& ctx) {
  auto request = std::make_shared<PauseRequest>();
  {
    std::lock_guard lock(pause_mu_);
    pause_requests_.push_back(request);
  }
  // Signalled after the request is in the list, so the loop finds it when it wakes.
  pause_wake_.Signal();
  if (!base::Wait(ctx, {&request->taken})) {
    std::lock_guard lock(pause_mu_);
    // The loop may have taken the request just as the context ended. Returning false then could
    // leave the controller paused with nobody to resume it, so only a request still in the list is
    // withdrawn.
    if (!request->taken.Fired()) {
      std::erase(pause_requests_, request);
      return false;
    }
  }
  // Waits without regard to the context, because a request that was taken is answered by the loop
  // without any further waiting.
  request->answered.WaitForever();
  return request->answer;
}

void Controller::Resume() { paused_.store(false); }

// Runs the handler on the loop's thread, so a handler that blocks would hold up all later intents
// and pauses. Long work belongs in startTask. A kind without a row is ignored silently.
void Controller::dispatch(const base::Context& ctx, const tray::Intent& intent) {
  if (intent.Kind.size() < kShortestKind || intent.Kind.size() > kLongestKind) return;
  for (const DispatchRow& row : dispatchTable()) {
    if (row.kind == intent.Kind) return (this->*row.handler)(ctx, intent);
  }
}

// Returns false if the key is already held. Whoever gets true must see that the key is released,
// normally by passing it to startTask.
bool Controller::beginOperation(const std::string& key) {
  std::lock_guard lock(operations_mu_);
  return operations_.insert(key).second;
}

void Controller::endOperation(const std::string& key) {
  std::lock_guard lock(operations_mu_);
  operations_.erase(key);
}

// Runs the function as a counted task. A key that is not empty must have been taken with
// beginOperation before, and is released when the function ends.
void Controller::startTask(const base::Context& ctx, std::string key, std::function<void(const base::Context&)> fn) {
  // Counted before the task is launched. A task that starts another is itself still counted at
  // that time, so the count cannot touch zero between the two and let a pause through.
  task_count_.fetch_add(1);
  const base::Context counted = runtime::WithLifetime(ctx, &tasks_);
  // Must be built before the key is moved into the lambda below.
  std::string name = "action " + (key.empty() ? std::string("(no key)") : key);
  runtime::Go(counted, std::move(name), [this, counted, key = std::move(key), fn = std::move(fn)] {
    const base::ScopeExit done([this, &key] {
      // The key goes first and the count second, so whoever sees a count of zero finds no key
      // still held by a task.
      if (!key.empty()) endOperation(key);
      task_count_.fetch_sub(1);
    });
    fn(counted);
  });
}

// Pending attachments.

namespace {
// The zero byte keeps the parts apart: without it, server "a" with repository "bc" and server "ab"
// with repository "c" would share the key "abc".
std::string pendingKey(const std::string& server_id, const std::string& repo_id) {
  std::string key = server_id;
  key.push_back('\0');
  key += repo_id;
  return key;
}
}  // namespace

// A newer attempt for the same repository overwrites the entry, and from then on only the newer
// operation can clear it by its ID.
void Controller::SetPendingAttachment(const std::string& server_id, const std::string& repo_id,
                                      const std::string& local_path, const std::string& operation_id) {
  std::lock_guard lock(pending_mu_);
  pending_[pendingKey(server_id, repo_id)] = {.local_path = local_path, .operation_id = operation_id};
}

void Controller::ClearPendingAttachment(const std::string& server_id, const std::string& repo_id,
                                        const std::string& operation_id) {
  std::lock_guard lock(pending_mu_);
  auto it = pending_.find(pendingKey(server_id, repo_id));
  if (it == pending_.end()) return;
  // With an ID, only the entry of that operation goes: clearing op-1 leaves an entry that op-2 has
  // meanwhile written. An empty ID clears whatever is there.
  if (operation_id.empty() || operation_id == it->second.operation_id) pending_.erase(it);
}

// Returns the server's open attachments by repository ID and, on the way, forgets those the given
// view shows as attached. It therefore changes state although it reads like a query, and an old
// view merely delays the removal.
std::map<std::string, Controller::PendingAttachment> Controller::PendingAttachments(const std::string& server_id,
                                                                                    const app::ViewModel& view) {
  std::map<std::string, bool> attached;
  for (const app::ServerViewModel& server : view.Servers) {
    if (server.ID != server_id) continue;
    for (const app::RepoViewModel& repo : server.Repos) attached[repo.ID] = repo.Attached;
  }
  std::map<std::string, PendingAttachment> out;
  // Ends with the separator, so the prefix for "s1" does not match the entries of "s10".
  const std::string prefix = pendingKey(server_id, "");
  std::lock_guard lock(pending_mu_);
  // The map is sorted, so the entries of one server lie together. The walk starts at the first and
  // stops at the first key with another prefix.
  for (auto it = pending_.lower_bound(prefix); it != pending_.end() && it->first.starts_with(prefix);) {
    const std::string repo_id = it->first.substr(prefix.size());
    auto seen = attached.find(repo_id);
    // A repository missing from the view keeps its entry, since its absence does not prove that it
    // was attached.
    if (seen != attached.end() && seen->second) {
      // erase returns the next entry, so the loop must not advance again.
      it = pending_.erase(it);
      continue;
    }
    out[repo_id] = it->second;
    ++it;
  }
  return out;
}

// The start operations of this room's own rows.

void Controller::onReconnect(const base::Context&, const tray::Intent&) {
  // Called directly on the loop, without a task or a key, so a reconnect does not count as running
  // work.
  if (cfg_.Reconnect) cfg_.Reconnect();
}

void Controller::onSettings(const base::Context& ctx, const tray::Intent& intent) {
  startSettings(ctx, intent.ServerID, intent.RepoID);
}

void Controller::onRecoveries(const base::Context& ctx, const tray::Intent&) {
  auto [request, any] = RecoverySettingsDialogRequest(viewModel());
  // With nothing to recover no dialog is opened.
  if (!any) return;
  // Uses a key of its own, "recoveries", so an open settings dialog with its own key does not
  // block this one.
  showSettings(ctx, OperationKey(StartOperation::kRecoverySettings, {}), std::move(request));
}

void Controller::onBrowseHistory(const base::Context& ctx, const tray::Intent& intent) {
  startBrowseHistory(ctx, intent.ServerID, intent.RepoID);
}

}  // namespace tavrel::actions
