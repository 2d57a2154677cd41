// gui_service.hpp: the dashboard bridge between the daemon session and the
// pages: every view model becomes one Snapshot with a new revision, pushed to
// the page with at most one emission unacknowledged; the page calls that the
// pages reach by identifier; the daemon's messages and the host's texts.
//
// Lock order: presentation_mu_ before mu_ (read), in delivery and
// acknowledgement only; nothing takes presentation_mu_ while holding mu_.
// The action admission lock comes before mu_ (read), in Trigger only.
// Emit runs holding presentation_mu_ alone; the observer, the catalogue
// tasks and the branding fetches run holding neither.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cmd/tavrel-gui/gestures.hpp"
#include "cmd/tavrel-gui/native_texts.hpp"
#include "cmd/tavrel-gui/repo_names.hpp"
#include "cmd/tavrel-gui/snapshot.hpp"
#include "internal/gui/app/runner.hpp"
#include "internal/gui/app/view_model.hpp"
#include "internal/gui/projectionmirror/store.hpp"
#include "internal/gui/reponames/store.hpp"
#include "internal/gui/windows/page_methods.hpp"
#include "internal/gui/windows/progress.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/json.hpp"
#include "pkg/contract/v1/records.hpp"
#include "pkg/guiblob/guiblob.hpp"
#include "pkg/ipcclient/client.hpp"
#include "pkg/messagerender/domain_catalogues.hpp"

namespace tavrel::gui {

// Page events the bridge sends.
inline constexpr std::string_view kSnapshotEvent = "tavrel:snapshot";
inline constexpr std::string_view kActionFeedbackEvent = "tavrel:action-feedback";
// The page's report of its resolved language.
inline constexpr std::string_view kNativeLanguageEvent = "tavrel:native-language";

// Sends one page event; true when the event was cancelled (no page to take it).
class SnapshotEmitter {
 public:
  virtual ~SnapshotEmitter() = default;
  virtual bool Emit(std::string_view event, const base::json::Value& data) = 0;
};

// One folder the local disk-allocation meter measures.
struct AllocationRoot {
  std::string Server;
  std::string Repo;
  std::string Path;
  std::map<std::string, std::string> Hints;  // relative folder -> text that changes with its content
  bool operator==(const AllocationRoot&) const = default;
};

// The local disk-allocation meter, as the bridge feeds and reads it.
class LocalAllocationMeter {
 public:
  virtual ~LocalAllocationMeter() = default;
  virtual void Update(std::vector<AllocationRoot> roots, bool busy) = 0;
  // Server id -> its value; servers without roots have none.
  virtual std::map<std::string, AllocationValue> Values() const = 0;
  // Measures until ctx ends, calling changed after every stored value.
  virtual void Run(const base::Context& ctx, std::function<void()> changed) = 0;
};

// The roots to measure in a view and whether the view is busy.
std::pair<std::vector<AllocationRoot>, bool> AllocationRoots(const app::ViewModel& view);
// Each server's meter value, or the placeholder a connected, ready server
// gets without one.
void ApplyLocalAllocation(Snapshot& snapshot, const std::map<std::string, AllocationValue>& values);

// Each element trimmed, empty ones and repeats dropped, first order kept.
std::vector<std::string> CleanUniqueStrings(const std::vector<std::string>& items);

// The page's form of a realm's GUI document. JSON: {"scope", "version",
// "data", "conflict"}; "conflict" is left out when false.
struct GUIBlobState {
  std::string Scope;
  std::string Version;
  std::string Data;
  bool Conflict = false;
  base::json::Value ToJson() const;
  bool operator==(const GUIBlobState&) const = default;
};

// What a GUIService is built with beyond the daemon client.
struct GUIServiceOptions {
  std::shared_ptr<projectionmirror::Store> Mirror;  // optional
  std::vector<contract::v1::ActivationStatus> OfflineActivations;
  // Runner settings; zero or null: the runner's defaults.
  std::shared_ptr<base::Clock> Clock;
  std::shared_ptr<app::BackoffSequence> Backoff;
  std::chrono::nanoseconds Debounce{0};
  std::chrono::nanoseconds Periodic{0};
  // Where gestures register their pending actions; null: the bridge's own
  // presentation runner.
  std::shared_ptr<ActionLifecycle> Actions;
};

class GUIService {
 public:
  GUIService(const GUIService&) = delete;
  GUIService& operator=(const GUIService&) = delete;
  // Waits for the branding fetches it started; Run must have returned.
  ~GUIService();

  // Page calls (service "GUIService").
  Snapshot CurrentSnapshot() const;
  base::json::Value SnapshotJson() const;  // "Snapshot"
  void AcknowledgeSnapshot(uint64_t revision);
  void Refresh();
  void Reconnect();
  // "Trigger": checks the gesture against the view the dashboard shows and
  // offers its intent to the attached queue; never waits, always answers.
  ActionAcceptance Trigger(const ActionRequest& request);

  // Attach points; none is owned. nullptr / an empty function detaches.
  void AttachEmitter(SnapshotEmitter* emitter);
  // Called at once with the current Snapshot, then with every new one.
  void AttachSnapshotObserver(std::function<void(const Snapshot&)> observer);
  // Makes cache the domain catalogues; their changes republish the view.
  void SetDomainCatalogues(std::shared_ptr<messagerender::DomainCatalogues> cache);
  // The sending side of the intents queue (the action controller's); until
  // one is attached every gesture answers "actions_unavailable", and so does
  // every gesture whose kind served (when given) does not take.
  void AttachActions(std::shared_ptr<IntentQueue> intents, std::function<bool(std::string_view kind)> served = nullptr);
  // The presentation runner's pending actions, for the action controller:
  // none of them waits.
  bool StartAction(app::PendingAction action);
  void FinishAction(std::string id);
  void AwaitActionProjection(std::string id);
  // The tray's gesture: Trigger with the kind alone, its answer not shown.
  // Empty while no intents queue is attached, so that the tray keeps the
  // items hidden that could only be refused.
  std::function<void(std::string_view kind)> TrayGestures();
  // The display watchdog's step before a display recovery: takes the action
  // admission lock exclusively without waiting and, when no gesture or
  // gated call holds it and idle (when given) agrees, marks the display as
  // recovering until EndDisplayRecovery. Answers whether it is marked.
  bool BeginDisplayRecovery(const std::function<bool()>& idle = nullptr);
  bool RecoveringDisplay() const;
  // Opens the admission again after a recovery that was admitted and could
  // not go on.
  void EndDisplayRecovery();
  // Set before Run.
  void SetLocalAllocation(std::shared_ptr<LocalAllocationMeter> meter);
  void SetPresentationLanguage(std::shared_ptr<const NativeTexts> language);

  // Stores ctx, starts the meter when one is set, and runs the presentation
  // runner until ctx ends.
  base::Status Run(const base::Context& ctx);

  // The runner's change callback; also the republication of a view. A view
  // whose projection differs from the current Snapshot only as time passing
  // does (OnlyTimeHasPassed) becomes the view of the gestures but makes no
  // new Snapshot.
  void OnChange(const app::ViewModelRef& view);
  // The rendered view model (domain errors worded, display names applied).
  app::ViewModelRef ViewModel() const;
  // Re-runs the change handling on the last daemon view when a page or an
  // observer is attached.
  void RepublishRenderedView();

  // Called after a successful rename with the ids and the name now shown.
  using RepoRenamedHook =
      std::function<void(const std::string& server_id, const std::string& repo_id, const std::string& shown_name)>;
  // This computer's repository names (store may be null: none to apply, and
  // renames fail) and the hook that follows each rename.
  void AttachRepoNames(std::shared_ptr<reponames::Store> store, RepoRenamedHook hook);
  // The progress items of the main window's overlay, handed out as the
  // action controller's progress port; null until attached.
  void AttachProgress(windows::ProgressService* progress);
  windows::ProgressService* Progress() const;
  // Page call "RepositoryNaming": how a repository of the daemon view is
  // named here. Error: "repository is not in the current view".
  base::Result<gui::RepositoryNaming> RepositoryNamingOf(std::string_view server_id, std::string_view repo_id) const;
  // Page call "RenameRepository": stores the name on this computer only (an
  // empty name, or the repository's own name, forgets the stored one),
  // shows it at once and answers the new naming.
  base::Result<gui::RepositoryNaming> RenameRepository(std::string_view server_id, std::string_view repo_id,
                                                       std::string_view name);

  // Page calls "GetGUIBlob" and "SetGUIBlob": the realm's GUI document of a
  // server in the Snapshot, read or written with compare-and-swap through
  // the daemon. A refused swap answers the current document with Conflict.
  // Errors: "GUI state unavailable" (no client, not connected, no realm),
  // "GUI realm changed" (the server or its realm changed meanwhile), the
  // document rules, or the daemon's refusal.
  base::Result<GUIBlobState> GetGUIBlob(std::string_view server_id) const;
  base::Result<GUIBlobState> SetGUIBlob(std::string_view server_id, std::string_view expected,
                                        std::string_view data) const;

  // Emits "tavrel:action-feedback" {level, title, message omit}.
  void EmitActionFeedback(std::string_view level, std::string_view title, std::string_view message);
  // After the user saved a realm's branding: its leading colour.
  void RememberCurrentRealmBranding(std::string_view server_id, std::string_view color);
  // The meter's change callback.
  void AllocationChanged();

  // The page's "tavrel:native-language" report (data: the locale); a
  // non-string, a locale without a catalogue or the current one changes
  // nothing. Answers whether the language changed.
  bool OnNativeLanguage(const base::json::Value& data);

  // The daemon's wording with the attached catalogues.
  std::string DomainMessage(std::string_view code, std::string_view key,
                            const messagerender::Details* details = nullptr) const;
  std::string DomainHint(std::string_view hint_code) const;
  // The host's texts in the presentation language; the fallback only when
  // no language is set at all.
  std::string LocalizeText(std::string_view key, std::string_view fallback) const;
  std::string LocalizePlural(std::string_view key, int64_t count, std::string_view fallback) const;

  struct Internals;

 private:
  friend std::unique_ptr<GUIService> NewGUIServiceWithProjection(ipcclient::Client client, GUIServiceOptions options);
  GUIService();
  void loadRealmBranding(const std::string& server_id, const std::string& key);
  void rememberRealmBranding(const std::string& server_id, const std::string& key, std::string_view color);
  base::Result<GUIBlobState> exchangeGUIBlob(std::string_view server_id,
                                             const std::optional<guiblob::Write>& write) const;
  std::unique_ptr<Internals> in_;
  // The daemon client's GUI-document operation; set once at construction.
  std::optional<ipcclient::Client> gui_blobs_;
};

// The one bridge of a program run, with its presentation runner.
std::unique_ptr<GUIService> NewGUIServiceWithProjection(ipcclient::Client client, GUIServiceOptions options = {});

// Page calls by identifier: FNV-1a 32 of "main." + service + "." + method.
constexpr uint32_t PageMethodId(std::string_view service, std::string_view method) {
  uint32_t h = 2166136261u;
  auto mix = [&h](std::string_view s) {
    for (char c : s) {
      h ^= static_cast<uint8_t>(c);
      h *= 16777619u;
    }
  };
  mix("main.");
  mix(service);
  mix(".");
  mix(method);
  return h;
}

// Binds the services' page-callable methods. Dispatch may block; the shell
// runs it off its window thread.
class PageCalls {
 public:
  explicit PageCalls(GUIService& service);
  // Binds a window service's operations, each by the identifier of its
  // service's and its own name.
  void Add(std::vector<windows::NamedPageMethod> methods);
  // The method's result (null for nothing). Errors: "unknown page call %d"
  // for an identifier bound to nothing, or the method's argument error.
  base::Result<base::json::Value> Dispatch(uint32_t id, const base::json::Value& args) const;

 private:
  using Method = std::function<base::Result<base::json::Value>(const base::json::Value& args)>;
  std::map<uint32_t, Method> methods_;
};

}  // namespace tavrel::gui
