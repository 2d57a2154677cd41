// controller.hpp: the action controller of tavrel-gui: the one reader of the
// intent queue, which turns each intent into one start operation, admits one
// action per operation key, runs every action on a counted task of its own,
// and pauses for the display watchdog when it is idle.
//
// Lock order: operations_mu_ (10), pending_mu_ (20), pause_mu_ (30); each is
// held for one map operation only, never across a port, a service or the
// user, and never two at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/gui/actions/lifecycle_ports.hpp"
#include "internal/gui/actions/ports.hpp"
#include "internal/gui/app/view_model.hpp"
#include "internal/gui/platform/ports.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/ordered_mutex.hpp"
#include "pkg/base/signal.hpp"
#include "pkg/runtime/lifetime.hpp"

namespace tavrel::actions {

using TextFn = std::function<std::string(std::string_view key, std::string_view fallback)>;
using PluralFn = std::function<std::string(std::string_view key, int64_t count, std::string_view fallback)>;
using DomainTextFn =
    std::function<std::string(std::string_view code, std::string_view key, const platform::StringMap& details)>;
using DomainHintFn = std::function<std::string(std::string_view hint)>;

// Everything the controller is given; every port and service may be absent,
// and an action whose port is absent does nothing.
struct Config {
  TextFn Text;
  PluralFn Plural;
  DomainTextFn DomainText;
  DomainHintFn DomainHint;
  std::shared_ptr<IntentQueue> Intents;
  std::function<app::ViewModel()> ViewModel;
  std::shared_ptr<platform::FolderOpener> Opener;
  std::shared_ptr<platform::FilePicker> Picker;
  std::shared_ptr<platform::FolderPicker> FolderPicker;
  std::shared_ptr<platform::Prompter> Prompter;
  std::shared_ptr<actions::AnchorRepairer> AnchorRepairer;
  std::chrono::nanoseconds AnchorRepairSettle{0};  // 90 s when zero or negative
  std::shared_ptr<actions::ServerDetacher> ServerDetacher;
  std::shared_ptr<actions::RecoveryDismisser> RecoveryDismisser;
  std::shared_ptr<RepositoryLifecycleRepairer> RepositoryRepairer;
  std::shared_ptr<actions::RepositoryCreator> RepositoryCreator;
  std::shared_ptr<actions::RepositoryAttacher> RepositoryAttacher;
  std::shared_ptr<actions::RepositoryLocator> RepositoryLocator;
  std::shared_ptr<actions::RepositoryRelocator> RepositoryRelocator;
  std::shared_ptr<actions::RepositoryConverter> RepositoryConverter;
  std::shared_ptr<ExplorerShortcutManager> ExplorerShortcut;
  std::shared_ptr<actions::RepositoryDetacher> RepositoryDetacher;
  std::shared_ptr<actions::RepositoryDumpLoader> RepositoryDumpLoader;
  std::shared_ptr<actions::IntentResolver> IntentResolver;
  std::shared_ptr<actions::Updater> Updater;
  std::shared_ptr<StackLifecycle> Stack;
  std::shared_ptr<platform::Notifier> Notifier;
  std::shared_ptr<LockReleaseManager> LockReleases;
  std::shared_ptr<RealmAliasManager> RealmAliases;
  std::shared_ptr<SessionTimeoutManager> SessionTimeouts;
  std::shared_ptr<PublicShareManager> PublicShares;
  std::shared_ptr<platform::SettingsBrowser> SettingsBrowser;
  std::shared_ptr<platform::JournalBrowser> JournalBrowser;
  std::shared_ptr<platform::HistoryBrowser> HistoryBrowser;
  std::shared_ptr<platform::ConsentPrompter> ConsentPrompter;
  std::shared_ptr<platform::ProgressPresenter> Progress;
  std::function<void()> Reconnect;
  std::function<void()> Refresh;
  std::shared_ptr<ActionLifecycle> Lifecycle;
  std::function<void()> PrepareRestart;
  std::function<void()> AbortRestart;
  std::function<void()> Restart;
  std::function<void()> Shutdown;
  std::chrono::nanoseconds CreationStatusPollInterval{0};  // 3 s when zero or negative
  std::chrono::nanoseconds CreationStatusPollTimeout{0};   // 15 min when zero or negative
  // Every wait and every time stamp of an action; null: the real clock.
  std::shared_ptr<base::Clock> Clock;
};

// What an action's failure shows: title, body and urgency of its notification.
struct ErrorPresentation {
  std::string title;
  std::string body;
  std::string urgency;
  bool operator==(const ErrorPresentation&) const = default;
};

struct PublishPresentation {
  std::string title;
  std::string body;
  bool nothing_to_publish = false;
  bool operator==(const PublishPresentation&) const = default;
};

// The kinds every gesture may carry, whether or not an operation serves it
// yet: the bridge's vocabulary.
const std::vector<std::string_view>& IntentKinds();

// The kinds the dispatch table serves; Trigger refuses every other kind.
const std::set<std::string, std::less<>>& OperatedKinds();

// Start operations and their operation keys (the feedback group of most).
enum class StartOperation {
  kJournal,
  kSettings,
  kRecoverySettings,
  kRecoveryDownload,
  kRecoveryDismiss,
  kRealmRemoval,
  kRepairRepositoryLifecycle,
  kLocateRepository,
  kMoveRepository,
  kConnectRepositories,
  kCreateAnchor,
  kDetachServer,
  kDetachRepositoryMode,
  kLoadDump,
  kManageRealmGrants,
  kManagePublicShares,
  kRevokePublicShare,
  kRevokePublicShares,
  kManageUploadChannels,
  kBrowseShelf,
  kReviewQuarantine,
  kSetRealmVisibility,
  kSetSessionTimeout,
  kSetRealmBranding,
  kRealmAlias,
  kSetEditingPolicy,
  kStackLifecycle,
  kUpdate,
  kActivation,
  kCreateRepositoryAt,
  kPairMobileDevice,
  kOpenFolder,
  kLockUnlock,
  kReservations,
  kReservationRelease,
  kLockReleaseRequest,
  kLockReleaseDecision,
  kRepairAnchor,
  kExplorerAdd,
  kExplorerDetach,
  kExplorerShortcut,
  kResolveCommitRecovery,
  kResolveIntents,
  kRepoPause,
  kSyncPause,
  kWCConversion,
};

// The identifiers a key is made of; a field a key does not use is ignored.
struct KeyParts {
  std::string server;
  std::string repository;
  std::string channel;
  std::string operation;
  std::string reservation;
  std::string request;
};

// The operation key of a start operation.
std::string OperationKey(StartOperation op, const KeyParts& parts);

// The first of a repository's display name and identifier that is, trimmed,
// neither empty nor "/", trimmed; empty when none is.
std::string RepositoryLabel(const app::RepoViewModel& repo);

// The own name of an anchor folder made from a repository's display name:
// characters no desktop allows become underscores, trailing dots and blanks
// go; the fallback when nothing usable is left.
std::string AnchorFolderName(std::string_view name, std::string_view fallback);

// Whether a failed move's detail says a program holds a file open.
bool MoveBlockedByOpenHandle(std::string_view message);
// A server's display name, trimmed empty falling back to its identifier.
std::string ServerDisplayName(const app::ViewModel& view, const std::string& server_id);

// The host part of a server address for display.
std::string SettingsServerHost(std::string_view address);

// Whether the repository's working-copy conversion may take the action
// ("begin", "retry" or "rollback") in this view.
bool ConversionAllowed(const app::ViewModel& view, const app::RepoViewModel& repo, std::string_view action);

class Controller {
 public:
  explicit Controller(Config cfg);
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;
  // Run must have returned (or never been called).
  ~Controller();

  // The loop: returns when ctx ends or the intent queue is closed, after
  // every action task has ended.
  void Run(const base::Context& ctx);
  // Pauses the loop when it is idle (no intent queued, no action running);
  // true when it is paused, false when busy or ctx ended first.
  bool PauseIfIdle(const base::Context& ctx);
  // A display recovery that stopped after the pause: the loop dispatches
  // again.
  void Resume();
  bool Paused() const { return paused_.load(); }
  // Action tasks running now.
  int64_t RunningTasks() const { return task_count_.load(); }

  // The pending attachments of a server, by repository; taking them drops
  // the entries the view shows attached.
  struct PendingAttachment {
    std::string local_path;
    std::string operation_id;
    bool operator==(const PendingAttachment&) const = default;
  };
  void SetPendingAttachment(const std::string& server_id, const std::string& repo_id, const std::string& local_path,
                            const std::string& operation_id);
  void ClearPendingAttachment(const std::string& server_id, const std::string& repo_id,
                              const std::string& operation_id);
  std::map<std::string, PendingAttachment> PendingAttachments(const std::string& server_id, const app::ViewModel& view);

  // Presentation (every action's words with the user).
  std::string UIText(std::string_view key, std::string_view fallback) const;
  std::string UIPlural(std::string_view key, int64_t count, std::string_view fallback) const;
  std::string HintLabel(std::string_view hint) const;
  platform::CloseProgress ShowProgressKey(const base::Context& ctx, std::string key, platform::StringMap args,
                                          std::string title, std::string text) const;
  platform::UpdatableProgress ShowUpdatableProgressKey(const base::Context& ctx, std::string key,
                                                       platform::StringMap args, std::string title,
                                                       std::string text) const;
  void ReportActionError(const base::Context& ctx, const std::string& group, const std::string& title,
                         const std::string& body) const;
  std::string ActionErrorBody(const std::optional<base::Error>& err) const;
  // The code of the first coded error of the chain; empty when none is coded.
  std::string ErrorCode(const base::Error& err) const;
  // Whether the first coded error of the chain has this code and key.
  bool ErrorCodedAs(const base::Error& err, std::string_view code, std::string_view key) const;
  std::string MessageLabel(std::string_view code, std::string_view key, const platform::StringMap& details) const;
  ErrorPresentation OperationErrorPresentation(std::string_view operation, const base::Error& err,
                                               const TextFn* lookup = nullptr) const;
  PublishPresentation PublishErrorPresentation(const base::Error& err, const TextFn* lookup = nullptr) const;
  std::string LocateErrorBody(std::string_view outcome_key, std::string_view detail) const;
  std::string StartProjectedAction(app::PendingAction action);
  void AwaitProjectedAction(const std::string& id) const;
  void FinishProjectedAction(const std::string& id) const;
  void AwaitRepositorySettled(const base::Context& ctx, const std::string& local_path) const;
  bool RepositoryBusy(const std::string& cleaned_path) const;

  // The settings dialog's request; false when there is nothing to show.
  std::pair<platform::SettingsDialogRequest, bool> SettingsDialogRequest(const std::string& server_id,
                                                                         const std::string& repo_id,
                                                                         const app::ViewModel& view);
  std::pair<platform::SettingsDialogRequest, bool> RecoverySettingsDialogRequest(const app::ViewModel& view) const;
  // Every action the settings dialog may return.
  static const std::vector<std::string_view>& SettingsActions();

 private:
  friend const std::set<std::string, std::less<>>& OperatedKinds();
  struct PauseRequest;
  using Handler = void (Controller::*)(const base::Context&, const tray::Intent&);
  struct DispatchRow {
    std::string_view kind;
    Handler handler;
  };
  static const std::vector<DispatchRow>& dispatchTable();
  using SettingsStart = void (Controller::*)(const base::Context&, const platform::SettingsDialogResult&);
  struct SettingsStartRow {
    std::string_view action;
    SettingsStart start;
  };
  static const std::vector<SettingsStartRow>& settingsStartTable();
  static std::vector<std::string> unstartableSettingsActions();

  void dispatch(const base::Context& ctx, const tray::Intent& intent);
  void answerPauses();
  bool beginOperation(const std::string& key);
  void endOperation(const std::string& key);
  // Counts a task and starts fn on it; on its way out the key (when not
  // empty) is ended first, then the count.
  void startTask(const base::Context& ctx, std::string key, std::function<void(const base::Context&)> fn);
  base::Clock& clock() const;
  // Waits d on the configured clock, or until ctx ends (false then).
  bool sleepFor(const base::Context& ctx, std::chrono::nanoseconds d) const;
  app::ViewModel viewModel() const;

  // Start operations.
  void onReconnect(const base::Context& ctx, const tray::Intent& intent);
  void onJournal(const base::Context& ctx, const tray::Intent& intent);
  void onSettings(const base::Context& ctx, const tray::Intent& intent);
  void onRecoveries(const base::Context& ctx, const tray::Intent& intent);
  void onBrowseHistory(const base::Context& ctx, const tray::Intent& intent);
  void startSettings(const base::Context& ctx, const std::string& server_id, const std::string& repo_id);
  void showSettings(const base::Context& ctx, const std::string& key, platform::SettingsDialogRequest request);
  void startSettingsAction(const base::Context& ctx, const std::string& key,
                           const platform::SettingsDialogResult& result);
  void startBrowseHistory(const base::Context& ctx, const std::string& server_id, const std::string& repo_id);
  void settingsBrowseHistory(const base::Context& ctx, const platform::SettingsDialogResult& result);
  // Repository creation.
  void onCreateRepository(const base::Context& ctx, const tray::Intent& intent);
  void settingsAddFolder(const base::Context& ctx, const platform::SettingsDialogResult& result);
  void startCreateRepositoryAt(const base::Context& ctx, const std::string& server_id,
                               const std::string& selected_path);
  struct CreationPlan;
  void createRepository(const base::Context& task, CreationPlan& plan);
  bool creationGate(const std::string& server_id) const;
  bool chooseCreationFolder(const base::Context& task, CreationPlan& plan);
  bool chooseCreationContent(const base::Context& task, CreationPlan& plan);
  bool confirmCreation(const base::Context& task, CreationPlan& plan);
  bool creationFolderStill(const base::Context& task, const CreationPlan& plan);
  void showCreationUnavailable(const base::Context& task, const std::string& path) const;
  void awaitCreationOutcome(const base::Context& ctx, const std::string& server_id, const std::string& display_name,
                            const std::string& operation_id, const platform::UpdateProgress& progress);
  base::Result<LifecycleStatus> creationStatus(const base::Context& ctx, const std::string& operation_id) const;
  void repositoryCreationFailure(const base::Context& ctx, const std::optional<base::Error>& err) const;
  void notifyCreation(const base::Context& ctx, const std::string& server_id, std::string title, std::string body,
                      std::string_view urgency) const;
  // One notification that replaces the last of its group.
  void notifyInGroup(const base::Context& ctx, const std::string& group, std::string title, std::string body,
                     std::string_view urgency) const;
  // Attaching repositories.
  void onAttachRepository(const base::Context& ctx, const tray::Intent& intent);
  void settingsConnectRepositories(const base::Context& ctx, const platform::SettingsDialogResult& result);
  void startConnectRepositories(const base::Context& ctx, const std::string& server_id,
                                std::vector<std::string> repo_ids, bool reopen_settings);
  void connectRepositories(const base::Context& task, const std::string& key, const std::string& server_id,
                           const std::vector<std::string>& repo_ids);
  static std::optional<app::RepoViewModel> attachableRepository(const std::string& server_id,
                                                                const std::string& repo_id, const app::ViewModel& view);
  bool awaitAttachmentOutcome(const base::Context& ctx, const std::string& server_id, const std::string& repo_id,
                              const std::string& display_name, const std::string& operation_id);
  void notifyAttachment(const base::Context& ctx, const std::string& repo_id, std::string title, std::string body,
                        std::string_view urgency) const;
  // Explorer anchors and Explorer add.
  void onCreateAnchor(const base::Context& ctx, const tray::Intent& intent);
  void startCreateAnchor(const base::Context& ctx, const std::string& server_id, const std::string& repo_id);
  void createAnchor(const base::Context& task, const std::string& key, const std::string& server_id,
                    const std::string& repo_id);
  // The admission wait: asks until the daemon starts the creation; the
  // operation's identifier.
  base::Result<std::string> createAnchorWhenReady(const base::Context& ctx, RepositoryAnchorCreator& creator,
                                                  const std::string& server_id, const std::string& repo_id,
                                                  const std::string& local_path);
  void onExplorerAdd(const base::Context& ctx, const tray::Intent& intent);
  void startExplorerAdd(const base::Context& ctx, const std::string& selected_path);
  void explorerAdd(const base::Context& task, const std::string& selected_path);
  // Moving a repository's folder.
  void settingsMoveFolder(const base::Context& ctx, const platform::SettingsDialogResult& result);
  void startMoveRepository(const base::Context& ctx, const std::string& server_id, const std::string& repo_id);
  void moveRepository(const base::Context& task, const std::string& key, const std::string& server_id,
                      const std::string& repo_id);
  std::string chooseMoveTarget(const base::Context& task, const std::string& key, const app::RepoViewModel& repo,
                               const std::string& name);
  void awaitRelocationOutcome(const base::Context& ctx, const std::string& key, const std::string& display_name,
                              const std::string& target, const std::string& operation_id);
  // Locating a moved working copy.
  void onLocateFolder(const base::Context& ctx, const tray::Intent& intent);
  void settingsLocateFolder(const base::Context& ctx, const platform::SettingsDialogResult& result);
  void startLocateRepository(const base::Context& ctx, const std::string& server_id, const std::string& repo_id);
  static std::optional<app::RepoViewModel> locatableRepository(const std::string& server_id, const std::string& repo_id,
                                                               const app::ViewModel& view);
  void awaitLocateOutcome(const base::Context& ctx, const std::string& key, const std::string& display_name,
                          const std::string& operation_id);
  // Detach and delete of a repository, server detach.
  struct DetachRequest {
    std::string server_id;
    std::string repo_id;
    bool deleting = false;
    bool keep_only = false;
    std::string expected_path;
  };
  void onDetachRepository(const base::Context& ctx, const tray::Intent& intent);
  void onDeleteRepository(const base::Context& ctx, const tray::Intent& intent);
  void settingsDetachFolder(const base::Context& ctx, const platform::SettingsDialogResult& result);
  void settingsDeleteRepository(const base::Context& ctx, const platform::SettingsDialogResult& result);
  void startDetachRepositoryMode(const base::Context& ctx, const std::string& server_id, const std::string& repo_id,
                                 bool delete_repository, bool keep_only, const std::string& expected_path);
  void runDetachRepository(const base::Context& ctx, const DetachRequest& req);
  bool confirmDetachMode(const base::Context& ctx, const DetachRequest& req, const app::ViewModel& view,
                         const app::RepoViewModel& repo, bool* delete_local);
  bool confirmDelete(const base::Context& ctx, const std::string& name, const app::RepoViewModel& repo);
  bool chooseDetachMode(const base::Context& ctx, const std::string& name, const std::string& path, bool* delete_local);
  bool confirmExplorerDetach(const base::Context& ctx, const std::string& name, const std::string& path);
  // (cancelled, result) of a detach that also moves the folder to the trash.
  std::pair<bool, base::Status> detachDeletingLocal(const base::Context& ctx, const std::string& server_id,
                                                    const std::string& repo_id, const std::string& name);
  bool stillDetachable(const DetachRequest& req, const app::RepoViewModel& first) const;
  void onDetachServer(const base::Context& ctx, const tray::Intent& intent);
  void settingsDetachServer(const base::Context& ctx, const platform::SettingsDialogResult& result);
  void startDetachServer(const base::Context& ctx, const std::string& server_id);
  void runDetachServer(const base::Context& ctx, const std::string& server_id);
  // True when the forced drop was offered, whatever followed.
  bool offerForceDropServer(const base::Context& ctx, const std::string& server_id, const base::Error& cause);

  // Lifecycle repair and dump load.
  void onRetryLifecycle(const base::Context& ctx, const tray::Intent& intent);
  void settingsRetryLifecycle(const base::Context& ctx, const platform::SettingsDialogResult& result);
  void settingsAbandonLifecycle(const base::Context& ctx, const platform::SettingsDialogResult& result);
  void settingsLoadDump(const base::Context& ctx, const platform::SettingsDialogResult& result);
  void startRepairRepositoryLifecycle(const base::Context& ctx, const std::string& server_id,
                                      const std::string& repo_id, const std::string& strategy);
  void runRepairRepositoryLifecycle(const base::Context& ctx, const std::string& key, const std::string& server_id,
                                    const std::string& repo_id, const std::string& strategy);
  void startLoadDump(const base::Context& ctx, const std::string& server_id, const std::string& repo_id);
  void runLoadDump(const base::Context& ctx, const std::string& server_id, const std::string& repo_id);

  // Explorer detach and refusals, working-copy conversion and the Explorer
  // shortcut, anchor repair.
  void onExplorerDetach(const base::Context& ctx, const tray::Intent& intent);
  void startExplorerDetach(const base::Context& ctx, const std::string& selected);
  void explorerDetachFolder(const base::Context& ctx, const std::string& selected);
  void startExplorerRefusal(const base::Context& ctx, const std::string& path);
  void settingsConvertFolder(const base::Context& ctx, const platform::SettingsDialogResult& result);
  void settingsRetryConversion(const base::Context& ctx, const platform::SettingsDialogResult& result);
  void settingsRollbackConversion(const base::Context& ctx, const platform::SettingsDialogResult& result);
  void startWCConversion(const base::Context& ctx, const std::string& server_id, const std::string& repo_id,
                         const std::string& action);
  void runWCConversion(const base::Context& ctx, const std::string& key, const std::string& server_id,
                       const std::string& repo_id, const std::string& action);
  bool confirmWCConversion(const base::Context& ctx, const app::RepoViewModel& repo, const std::string& action);
  void settingsExplorerShortcut(const base::Context& ctx, const platform::SettingsDialogResult& result);
  void startExplorerShortcut(const base::Context& ctx, const std::string& server_id, const std::string& repo_id);
  void runExplorerShortcut(const base::Context& ctx, const std::string& key, const std::string& server_id,
                           const std::string& repo_id);
  void onRepairAnchor(const base::Context& ctx, const tray::Intent& intent);
  void startRepairAnchor(const base::Context& ctx, const std::string& server_id, const std::string& repo_id);
  struct AnchorProbe;
  std::optional<AnchorProbe> probeAnchor(const std::string& server_id, const std::string& repo_id) const;
  void runRepairAnchor(const base::Context& ctx, const std::string& key, const std::string& server_id,
                       const std::string& repo_id);
  // The outcome after the reattach offers; nothing when the user declined
  // one, an error when a call failed.
  std::optional<std::pair<AnchorRepairOutcome, std::optional<base::Error>>> repairWithReattach(
      const base::Context& ctx, const AnchorProbe& probe, const platform::StringMap& args);
  void tellAnchorOutcome(const base::Context& ctx, const AnchorProbe& probe, const platform::StringMap& args,
                         AnchorRepairOutcome outcome);

  platform::SettingsServer settingsServerRow(const std::map<std::string, PendingAttachment>& pending,
                                             const app::ViewModel& view, const app::ServerViewModel& server,
                                             bool* attaching) const;

  const Config cfg_;
  base::OrderedMutex operations_mu_{10, "actions.operations"};
  std::set<std::string> operations_;
  base::OrderedMutex pending_mu_{20, "actions.pending"};
  std::map<std::string, PendingAttachment> pending_;
  std::atomic<uint64_t> action_seq_{0};
  std::atomic<int64_t> task_count_{0};
  runtime::Lifetime tasks_;
  std::atomic<bool> paused_{false};
  base::OrderedMutex pause_mu_{30, "actions.pause"};
  std::deque<std::shared_ptr<PauseRequest>> pause_requests_;
  base::WakeOne pause_wake_;
};

}  // namespace tavrel::actions
