// gui_service.cpp: the bridge's change handling, Snapshot delivery, realm
// branding, local allocation feed and text lookups.
#include "cmd/tavrel-gui/gui_service.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "internal/gui/reponames/apply.hpp"
#include "pkg/base/scope_exit.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/realmbranding/realmbranding.hpp"
#include "pkg/runtime/lifetime.hpp"

namespace tavrel::gui {

namespace {

constexpr auto kBrandingTimeout = std::chrono::seconds(45);

// Fetches are collected under mu and started after it is released, so each carries its own copies
// of the server and the key.
struct BrandingFetch {
  std::string server_id;
  std::string key;
};

}  // namespace

// The state shared by the page calls, the runner's callbacks and the bridge's tasks. Where locks
// nest, action_admission comes first, then presentation_mu, then mu. The language and the
// catalogues are atomics outside mu, so texts can be looked up during a projection without a lock.
struct GUIService::Internals {
  // Delivery: at most one "tavrel:snapshot" unacknowledged. Taken before
  // mu (read), never while mu is held.
  std::mutex presentation_mu;
  bool presentation_pending = false;
  // The revision last handed to the emitter. An acknowledgement below it belongs to an earlier
  // delivery and is ignored.
  uint64_t presentation_revision = 0;

  std::atomic<std::shared_ptr<const NativeTexts>> language;
  std::atomic<std::shared_ptr<messagerender::DomainCatalogues>> domain;

  mutable std::shared_mutex mu;  // the fields below
  // Never null: the constructor sets it. A published Snapshot is not changed any more but replaced
  // by a new one, so a reader can copy the pointer under the lock and read it afterwards.
  std::shared_ptr<const Snapshot> snapshot;
  app::ViewModelRef view;
  // The view before this computer's repository names were applied, while view has them. A renaming
  // or republishing must start from this one, or a local name would be taken for the repository's
  // own.
  app::ViewModelRef daemon_view;
  std::shared_ptr<reponames::Store> repo_names;
  GUIService::RepoRenamedHook on_repo_renamed;
  windows::ProgressService* progress = nullptr;
  // Not owned. It is read and used under presentation_mu, which is what lets AttachEmitter promise
  // that the old one is no longer in use.
  SnapshotEmitter* emitter = nullptr;
  std::function<void(const Snapshot&)> observer;
  std::map<std::string, std::string> branding_by_realm;
  // A key is added when its fetch is planned and is not removed, even when the fetch brings
  // nothing, so later views do not plan the same fetch again.
  std::set<std::string> branding_requested;
  // The key each server had in the latest view that gave it a realm. An answer that arrives late
  // is compared with it.
  std::map<std::string, std::string> branding_key_by_server;
  // Set only while Run is going; without it a branding fetch returns before asking.
  std::optional<base::Context> ctx;
  std::shared_ptr<LocalAllocationMeter> local_allocation;
  std::shared_ptr<IntentQueue> intents;
  std::function<bool(std::string_view)> served;  // null: every kind

  // Held shared by every gesture for its whole course, exclusively only by
  // the display recovery's check, which never waits for it.
  mutable std::shared_mutex action_admission;
  bool recovering_display = false;  // under action_admission
  std::atomic<uint64_t> action_seq{0};
  std::shared_ptr<ActionLifecycle> actions;

  // Construction only.
  std::optional<ipcclient::Client> branding;
  std::shared_ptr<base::Clock> clock;
  std::unique_ptr<app::App> runner;

  // Guards the catalogue cache's callback against a service that is gone:
  // the callback runs holding it shared, the destructor clears alive
  // holding it exclusively.
  struct Alive {
    std::shared_mutex mu;
    bool alive = true;
  };
  // Shared with the callback, so the mutex and the flag still exist when the callback runs after
  // the service has gone.
  std::shared_ptr<Alive> alive = std::make_shared<Alive>();

  // The short tasks the bridge starts (branding fetches), ended and joined
  // with the service.
  runtime::Lifetime lifetime;
  // Declared after lifetime, whose address it takes.
  base::Context tasks_ctx = runtime::WithLifetime(base::Context::Background(), &lifetime);

  base::WallTime Now() const {
    return clock ? clock->WallNow()
                 : std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  }
};

GUIService::GUIService() : in_(std::make_unique<Internals>()) {
  in_->snapshot = std::make_shared<const Snapshot>(InitialSnapshot());
}

GUIService::~GUIService() {
  // The catalogue cache may outlive the service; its callback must not
  // reach a service that is gone.
  if (auto cache = in_->domain.load()) cache->OnChanged(nullptr);
  {
    // Taking the lock exclusively waits for a callback that is already running. One that starts
    // later finds the flag cleared and leaves the service alone.
    std::unique_lock lock(in_->alive->mu);
    in_->alive->alive = false;
  }
  // The fetches call back into this object, so they are joined here, while in_ still exists.
  in_->lifetime.Wait();
}

namespace {

// The presentation runner as the place of the gestures' pending actions.
class RunnerActions final : public ActionLifecycle {
 public:
  explicit RunnerActions(app::App* runner) : runner_(runner) {}
  bool StartAction(app::PendingAction action) override { return runner_->StartAction(std::move(action)); }
  void FinishAction(std::string id) override { runner_->FinishAction(std::move(id)); }

 private:
  app::App* runner_;  // the service's own, which outlives this
};

// Sending under an ended context puts the intent in only when there is room.
const base::Context& neverWait() {
  // Built once, on first use, and kept for the life of the program, so the reference returned
  // stays valid.
  static const base::Context ended = [] {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    cancel();
    return ctx;
  }();
  return ended;
}

ActionAcceptance refused(std::string_view code, std::string reason = {}) {
  return ActionAcceptance{.Reason = std::move(reason), .Accepted = false, .Code = std::string(code)};
}

}  // namespace

std::unique_ptr<GUIService> NewGUIServiceWithProjection(ipcclient::Client client, GUIServiceOptions options) {
  std::unique_ptr<GUIService> s(new GUIService());
  GUIService* self = s.get();
  // The client is copied here and on the next line before it is moved into the configuration
  // below. Moving it first would leave these two with an emptied one.
  s->in_->branding = client;
  s->gui_blobs_ = client;
  s->in_->clock = options.Clock;
  app::Config cfg;
  cfg.Client = std::move(client);
  // The callback keeps a bare pointer. Returning the unique_ptr moves only the pointer, so the
  // object stays at the address taken here.
  cfg.OnChange = [self](app::ViewModelRef view) { self->OnChange(view); };
  cfg.Clock = options.Clock;
  cfg.Backoff = options.Backoff;
  cfg.Debounce = options.Debounce;
  cfg.Periodic = options.Periodic;
  cfg.Mirror = options.Mirror;
  cfg.OfflineActivations = std::move(options.OfflineActivations);
  s->in_->runner = app::App::New(std::move(cfg));
  // The runner must exist by now, since the default takes its pointer. When the options bring
  // their own actions, Trigger registers pending actions there and not with the runner.
  s->in_->actions = options.Actions ? options.Actions : std::make_shared<RunnerActions>(s->in_->runner.get());
  return s;
}

// Page calls.

Snapshot GUIService::CurrentSnapshot() const {
  std::shared_lock lock(in_->mu);
  return *in_->snapshot;
}

// Takes only the pointer under the lock and builds the JSON after releasing it, so a large
// Snapshot does not hold up OnChange.
base::json::Value GUIService::SnapshotJson() const {
  std::shared_ptr<const Snapshot> s;
  {
    std::shared_lock lock(in_->mu);
    s = in_->snapshot;
  }
  return s->ToJson();
}

namespace {

// The delivery of the current Snapshot, unless one is in flight.
void emitSnapshot(GUIService::Internals& in) {
  std::lock_guard presentation(in.presentation_mu);
  // A Snapshot that comes while another is in flight is not queued. With 5 in flight and 6 and 7
  // following, the acknowledgement of 5 sends 7, and 6 is never emitted.
  if (in.presentation_pending) return;
  SnapshotEmitter* emitter = nullptr;
  std::shared_ptr<const Snapshot> current;
  {
    std::shared_lock lock(in.mu);
    emitter = in.emitter;
    current = in.snapshot;
  }
  if (emitter == nullptr) return;
  // Both fields are set before Emit. When Emit's answer tests true, no acknowledgement is awaited
  // and the next change can be emitted at once.
  in.presentation_pending = true;
  in.presentation_revision = current->Revision;
  if (emitter->Emit(kSnapshotEvent, current->ToJson())) in.presentation_pending = false;
}

}  // namespace

void GUIService::AcknowledgeSnapshot(uint64_t revision) {
  bool emit_newer = false;
  {
    std::lock_guard presentation(in_->presentation_mu);
    uint64_t latest = 0;
    {
      std::shared_lock lock(in_->mu);
      latest = in_->snapshot->Revision;
    }
    // With 5 in flight and 7 the latest, 4 and 8 are ignored. 5 or 6 ends the wait and sends 7,
    // and 7 ends it with nothing more to send. Without the upper bound, a revision that does not
    // exist yet would count as seen.
    if (!in_->presentation_pending || revision < in_->presentation_revision || revision > latest) return;
    in_->presentation_pending = false;
    emit_newer = revision < latest;
  }
  // Called after the block above has released presentation_mu, which emitSnapshot takes again and
  // which is not recursive.
  if (emit_newer) emitSnapshot(*in_);
}

void GUIService::Refresh() { in_->runner->Refresh(); }

// A gesture is judged in a fixed order: display recovery, an attached queue, a served kind, then
// the newest view. Only then is a pending action registered and the intent sent. Each refusal
// before the registration leaves nothing to undo.
ActionAcceptance GUIService::Trigger(const ActionRequest& raw) {
  // Held to the end, so that a display recovery sees the gesture in flight.
  std::shared_lock admission(in_->action_admission);
  if (in_->recovering_display) return refused(kActionsUnavailable);
  const ActionRequest request = NormalizeActionRequest(raw);
  app::ViewModelRef view;
  std::shared_ptr<IntentQueue> intents;
  std::function<bool(std::string_view)> served;
  {
    // All three are copied under one lock, so the queue and the test for served kinds come from
    // the same AttachActions call.
    std::shared_lock lock(in_->mu);
    view = in_->view;
    intents = in_->intents;
    served = in_->served;
  }
  if (!intents) return refused(kActionsUnavailable);
  // A kind no operation serves yet stays refused as before the controller
  // came, before any pending action is registered for it.
  if (served && !served(request.Kind)) return refused(kActionsUnavailable);
  // Before the first view model the dashboard shows a disconnected view.
  static const app::ViewModel kNoView;
  const app::ViewModel& v = view ? *view : kNoView;
  std::optional<tray::Intent> intent = TranslateAction(v, request);
  if (!intent) return refused(kActionUnavailable, RejectedActionReason(v, request));
  // fetch_add answers the old value, so the first gesture gets 1. Gestures running at the same
  // time get different numbers.
  const uint64_t sequence = in_->action_seq.fetch_add(1) + 1;
  app::PendingAction pending = PendingActionFor(
      sequence, [this](std::string_view key, std::string_view fallback) { return LocalizeText(key, fallback); }, v,
      request, in_->Now());
  // Copied before pending is moved away. An empty ID means there is no pending action for this
  // gesture, and both StartAction and FinishAction are skipped.
  const std::string action_id = pending.ID;
  if (!action_id.empty()) {
    if (!in_->actions->StartAction(std::move(pending))) return refused(kActionQueueBusy);
    intent->ActionID = action_id;
  }
  // A full queue refuses at once instead of holding the caller, and with it action_admission,
  // until there is room.
  if (intents->Send(neverWait(), std::move(*intent))) return ActionAcceptance{.Accepted = true};
  // The action was registered but its intent went nowhere, so nothing else would finish it.
  // Without this it would stay pending.
  if (!action_id.empty()) in_->actions->FinishAction(action_id);
  return refused(kActionQueueBusy);
}

void GUIService::AttachActions(std::shared_ptr<IntentQueue> intents, std::function<bool(std::string_view)> served) {
  std::unique_lock lock(in_->mu);
  in_->intents = std::move(intents);
  in_->served = std::move(served);
}

bool GUIService::StartAction(app::PendingAction action) { return in_->actions->StartAction(std::move(action)); }
void GUIService::FinishAction(std::string id) { in_->actions->FinishAction(std::move(id)); }
void GUIService::AwaitActionProjection(std::string id) { in_->runner->AwaitActionProjection(std::move(id)); }

// Answers null when no queue is attached yet, so AttachActions has to come first. The function
// returned keeps a bare this and must not be called after the service is gone.
std::function<void(std::string_view kind)> GUIService::TrayGestures() {
  {
    std::shared_lock lock(in_->mu);
    if (!in_->intents) return nullptr;
  }
  return [this](std::string_view kind) { (void)Trigger({.Kind = std::string(kind)}); };
}

bool GUIService::BeginDisplayRecovery(const std::function<bool()>& idle) {
  // A lock that is not free means a gesture or another reader is inside. The answer is then false
  // at once, and the caller may try again later.
  std::unique_lock admission(in_->action_admission, std::try_to_lock);
  if (!admission.owns_lock()) return false;
  if (in_->recovering_display) return true;
  // Runs with action_admission held exclusively, so idle must not call Trigger or
  // RecoveringDisplay: they would wait for this very lock. With the lock held, no new gesture can
  // start between the check and the flag.
  if (idle && !idle()) return false;
  in_->recovering_display = true;
  return true;
}

void GUIService::EndDisplayRecovery() {
  std::unique_lock admission(in_->action_admission);
  in_->recovering_display = false;
}

bool GUIService::RecoveringDisplay() const {
  std::shared_lock admission(in_->action_admission);
  return in_->recovering_display;
}
void GUIService::Reconnect() { in_->runner->Reconnect(); }

// Attach points.

void GUIService::AttachEmitter(SnapshotEmitter* emitter) {
  // Every emission runs under the presentation lock: once this returns, no
  // Emit of the emitter replaced is still running, and its owner may go.
  std::lock_guard presentation(in_->presentation_mu);
  std::unique_lock lock(in_->mu);
  in_->emitter = emitter;
}

void GUIService::AttachSnapshotObserver(std::function<void(const Snapshot&)> observer) {
  std::shared_ptr<const Snapshot> current;
  {
    std::unique_lock lock(in_->mu);
    in_->observer = observer;
    current = in_->snapshot;
  }
  // Called with mu released, so the observer may call back into the service. It gets the current
  // Snapshot at once and need not wait for the next change.
  if (observer) observer(*current);
}

void GUIService::SetDomainCatalogues(std::shared_ptr<messagerender::DomainCatalogues> cache) {
  if (cache) {
    cache->OnChanged([this, alive = in_->alive] {
      std::shared_lock lock(alive->mu);
      if (alive->alive) RepublishRenderedView();
    });
  }
  in_->domain.store(std::move(cache));
}

// To be called before Run, which picks up the meter once at its start and runs that one to the
// end.
void GUIService::SetLocalAllocation(std::shared_ptr<LocalAllocationMeter> meter) {
  std::unique_lock lock(in_->mu);
  in_->local_allocation = std::move(meter);
}

void GUIService::SetPresentationLanguage(std::shared_ptr<const NativeTexts> language) {
  in_->language.store(std::move(language));
}

base::Status GUIService::Run(const base::Context& ctx) {
  std::shared_ptr<LocalAllocationMeter> meter;
  {
    std::unique_lock lock(in_->mu);
    // Stored before the runner starts, so that the fetches planned by its first view find a
    // context.
    in_->ctx = ctx;
    meter = in_->local_allocation;
  }
  // The meter's task belongs to this call: it is joined before Run returns.
  runtime::Lifetime meter_life;
  if (meter) {
    runtime::Go(runtime::WithLifetime(ctx, &meter_life), "the local allocation meter",
                [meter, ctx, this] { meter->Run(ctx, [this] { AllocationChanged(); }); });
  }
  in_->runner->Run(ctx);
  // meter_life is local and the meter's task refers to it, so the task has to end before this
  // function returns.
  meter_life.Wait();
  {
    std::unique_lock lock(in_->mu);
    in_->ctx.reset();
  }
  return base::Ok();
}

// Change handling.

namespace {

// Realm accent colours known so far go into n; keys not yet asked for are
// collected for a fetch. Under mu (write).
std::vector<BrandingFetch> applyRealmBrandingLocked(GUIService::Internals& in, Snapshot& n, const app::ViewModel& r) {
  std::vector<BrandingFetch> fetches;
  std::unordered_map<std::string_view, const app::ServerViewModel*> servers;
  // For a repeated ID the first server is kept. The keys are views into r.Servers, which outlives
  // the map.
  for (const auto& s : r.Servers) servers.try_emplace(s.ID, &s);
  const bool is_live = r.Connected && !r.Stale;
  for (auto& server : n.Servers) {
    auto it = servers.find(server.ID);
    if (it == servers.end() || base::TrimSpace(it->second->RealmID).empty()) continue;
    std::string key = realmbranding::BrandingKey(server.ID, it->second->RealmID);
    // Recorded even when the colour is known. After a server moves to another realm, this is what
    // makes a late answer for the old one be dropped.
    in.branding_key_by_server[server.ID] = key;
    if (auto colour = in.branding_by_realm.find(key); colour != in.branding_by_realm.end() && !colour->second.empty()) {
      server.AccentColor = colour->second;
      continue;
    }
    if (is_live && in.branding && !in.branding_requested.contains(key)) {
      // Marked now, under the lock, and not when the answer comes. Otherwise every view arriving
      // during the fetch would plan another.
      in.branding_requested.insert(key);
      fetches.push_back({server.ID, key});
    }
  }
  return fetches;
}

// Gives path relative to local_path, with backslashes. For C:/work/art, the path
// C:/work/art/tex/a.png becomes tex\a.png. A relative path passes with only its slashes changed.
// An absolute path outside the folder, or the folder itself, gives an empty string.
std::string allocationHintOfPath(const std::string& local_path, std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  std::string base = local_path;
  std::replace(base.begin(), base.end(), '/', '\\');
  bool absolute = !path.empty() && (path.front() == '\\' || (path.size() > 1 && path[1] == ':'));
  if (absolute) {
    while (base.size() > 1 && base.back() == '\\') base.pop_back();
    // The character after the prefix must be a separator. Without that test C:\work\art2\x would
    // count as lying in C:\work\art. The comparison is by bytes, so a difference in letter case
    // also gives an empty result.
    if (path.size() <= base.size() || path.compare(0, base.size(), base) != 0 || path[base.size()] != '\\') {
      return {};
    }
    path = path.substr(base.size() + 1);
  }
  return path;
}

// A relative path of this computer's folders: not empty, not absolute, no
// step up, no reserved device name.
bool localRelative(std::string_view path) {
  // Expects backslashes, as allocationHintOfPath leaves them; a forward slash would not be seen as
  // a separator here.
  if (path.empty() || path.front() == '\\' || (path.size() > 1 && path[1] == ':')) return false;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('\\', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view step = path.substr(start, end - start);
    if (step == "..") return false;
    // Windows reserves a device name whatever its extension, so only the part before the first dot
    // counts: tex\nul.txt is refused because of NUL.
    std::string stem(step.substr(0, step.find('.')));
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // bytes above 127 can be.
    for (auto& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    static const std::set<std::string, std::less<>> reserved = {
        "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
        "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
    if (reserved.contains(stem)) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

std::pair<std::vector<AllocationRoot>, bool> AllocationRoots(const app::ViewModel& r) {
  bool busy = !r.PendingActions.empty();
  for (const auto& p : r.Repos) {
    // A missing working copy is the one current operation that does not count as busy. The flag
    // covers every repository of the view, including those that get no root below.
    if (p.PublishProgress || p.ReconcileProgress || (p.CurrentOp && *p.CurrentOp != "working_copy_missing")) {
      busy = true;
    }
  }
  std::vector<AllocationRoot> roots;
  for (const auto& p : r.Repos) {
    if (p.LocalPath.empty() || !(p.Attached || p.LocallyProvisioning())) continue;
    AllocationRoot root{p.ServerID, p.ID, p.LocalPath, {}};
    // Changes with the local revision or the last commit time: revision 42 gives 42: followed by
    // that time. Both administrative folders carry it as their hint.
    std::string stamp = std::to_string(p.LocalRev) + ":" + p.LastCommitAt;
    root.Hints[".svn"] = stamp;
    root.Hints[".tavrel"] = stamp;
    for (const auto& a : r.Activity) {
      if (a.RepoID != p.ID || a.Path.empty()) continue;
      std::string rel = allocationHintOfPath(p.LocalPath, a.Path);
      if (!localRelative(rel)) continue;
      auto slash = rel.rfind('\\');
      // The hint is kept for the folder that holds the file: tex\a.png gives tex, and a.png at the
      // top gives a dot.
      std::string parent = slash == std::string::npos ? "." : rel.substr(0, slash);
      auto [it, added] = root.Hints.try_emplace(parent, a.UpdatedAt);
      // Several activities in one folder leave one hint, the greatest time among them, whatever
      // order they come in.
      if (!added && a.UpdatedAt > it->second) it->second = a.UpdatedAt;
    }
    roots.push_back(std::move(root));
  }
  return {std::move(roots), busy};
}

void ApplyLocalAllocation(Snapshot& n, const std::map<std::string, AllocationValue>& values) {
  for (auto& s : n.Servers) {
    if (auto it = values.find(s.ID); it != values.end()) {
      s.LocalAllocation = it->second;
      continue;
    }
    // A server without a measured value shows zero as ready only when its repositories are known.
    // Until then it is waiting, so an unknown size is not shown as an empty one.
    bool known = n.Connected && s.RepositoriesReady;
    s.LocalAllocation = AllocationValue{0, known, known ? "ready" : "waiting", ""};
  }
}

// Keeps the order of first appearance and compares after trimming: " a", "b", "a " and "" give "a"
// and "b".
std::vector<std::string> CleanUniqueStrings(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& item : items) {
    std::string_view t = base::TrimSpace(item);
    if (t.empty() || seen.contains(t)) continue;
    seen.emplace(t);
    out.emplace_back(t);
  }
  return out;
}

// The path of every view to the page: domain errors are worded on a copy, local names applied, and
// the result projected into a Snapshot, all before the write lock. Under the lock it is completed
// and compared with the shown one. Fetches, emission and observer follow once the lock is
// released.
void GUIService::OnChange(const app::ViewModelRef& v) {
  if (!v) return;
  // Domain errors worded: the daemon view.
  auto rendered = std::make_shared<app::ViewModel>(*v);
  messagerender::RenderDomainErrors(rendered.get(), in_->domain.load().get());
  app::ViewModelRef r0 = rendered;
  std::shared_ptr<reponames::Store> names;
  {
    std::shared_lock lock(in_->mu);
    names = in_->repo_names;
  }
  // This computer's names, read without the bridge's lock held.
  app::ViewModelRef r = reponames::ApplyRepoNames(r0, names.get());

  ProjectionTexts texts;
  texts.Native = [this](std::string_view key, std::string_view fallback) { return LocalizeText(key, fallback); };
  texts.DomainHint = [this](std::string_view code) { return DomainHint(code); };
  const base::WallTime now = in_->Now();
  auto n = std::make_shared<Snapshot>(ProjectViewModelAt(now, texts, *r));
  MarkOwnNames(*n, *r0);

  std::vector<BrandingFetch> fetches;
  bool reconnected = false;
  bool news = false;
  std::function<void(const Snapshot&)> observer;
  {
    std::unique_lock lock(in_->mu);
    // Colours and allocation values are filled in before the comparison below. Comparing without
    // them would make their absence look like a change.
    fetches = applyRealmBrandingLocked(*in_, *n, *r);
    if (in_->local_allocation) {
      auto [roots, busy] = AllocationRoots(*r);
      in_->local_allocation->Update(std::move(roots), busy);
      ApplyLocalAllocation(*n, in_->local_allocation->Values());
    }
    // Must be read before in_->snapshot is replaced, since it compares with the connection state
    // shown until now.
    reconnected = r->Connected && !in_->snapshot->Connected;
    // A refresh at rest only says that time has passed: the shown Snapshot
    // stays, and the page, the tray and the windows have nothing to redo.
    // The gestures are still judged against the newest view.
    news = !OnlyTimeHasPassed(*in_->snapshot, *n, now);
    if (news) {
      // Counted under the write lock, as in the other places that publish, so no two Snapshots
      // share a revision and AcknowledgeSnapshot can order them.
      n->Revision = in_->snapshot->Revision + 1;
      in_->snapshot = n;
      observer = in_->observer;
    }
    in_->view = r;
    in_->daemon_view = r0;
  }
  if (reconnected) {
    // Refresh starts its own fetch and returns at once.
    if (auto cache = in_->domain.load()) cache->Refresh();
  }
  // Started after mu is released, since each fetch takes it, and before the return for no news,
  // since a view that changes nothing visible may still bring an unknown realm.
  for (auto& f : fetches) {
    runtime::Go(in_->tasks_ctx, "a realm branding fetch",
                [this, f = std::move(f)] { loadRealmBranding(f.server_id, f.key); });
  }
  if (!news) return;
  emitSnapshot(*in_);
  if (observer) observer(*n);
}

void GUIService::loadRealmBranding(const std::string& server_id, const std::string& key) {
  std::optional<base::Context> run_ctx;
  {
    std::shared_lock lock(in_->mu);
    run_ctx = in_->ctx;
  }
  if (!run_ctx || !in_->branding) return;
  // The run's context ends before the service goes, so the service's end
  // waits for no fetch longer than the run's end does.
  auto [ctx, cancel] = base::Context::WithTimeout(*run_ctx, kBrandingTimeout);
  base::ScopeExit end_fetch([&cancel] { cancel(); });
  contract::v1::RealmPublicBrandingGetPayload payload;
  payload.ServerID = server_id;
  auto answer = in_->branding->RealmPublicBranding(ctx, payload);
  // A failed request, an empty branding and one that does not normalise all end quietly; the
  // server keeps the colour it has.
  if (!answer) return;
  const auto& b = answer->Branding;
  if (b.LeadingColor.empty() && b.LogoMediaType.empty() && b.LogoBase64.empty()) return;
  auto normalised = realmbranding::Normalize(b);
  if (!normalised) return;
  rememberRealmBranding(server_id, key, normalised->LeadingColor);
}

void GUIService::rememberRealmBranding(const std::string& server_id, const std::string& key, std::string_view color) {
  // Normalised here as well because RememberCurrentRealmBranding passes on its caller's colour as
  // it came.
  auto normalised = realmbranding::Normalize(color, "", "");
  if (!normalised) return;
  std::shared_ptr<Snapshot> copy;
  std::function<void(const Snapshot&)> observer;
  {
    std::unique_lock lock(in_->mu);
    auto at = in_->branding_key_by_server.find(server_id);
    if (at == in_->branding_key_by_server.end() || at->second != key) return;
    // Kept even when the shown Snapshot needs no change, so the next view takes the colour from
    // here without a fetch.
    in_->branding_by_realm[key] = normalised->LeadingColor;
    // Readers may hold the current Snapshot, so a copy is changed instead. Copying and storing
    // under one lock keeps a change from OnChange from being lost between them.
    copy = std::make_shared<Snapshot>(*in_->snapshot);
    bool changed = false;
    for (auto& s : copy->Servers) {
      if (s.ID == server_id && s.AccentColor != normalised->LeadingColor) {
        s.AccentColor = normalised->LeadingColor;
        changed = true;
      }
    }
    if (!changed) return;
    copy->Revision = in_->snapshot->Revision + 1;
    in_->snapshot = copy;
    observer = in_->observer;
  }
  emitSnapshot(*in_);
  if (observer) observer(*copy);
}

void GUIService::RememberCurrentRealmBranding(std::string_view server_id, std::string_view color) {
  std::string key;
  {
    std::shared_lock lock(in_->mu);
    auto it = in_->branding_key_by_server.find(std::string(server_id));
    if (it != in_->branding_key_by_server.end()) key = it->second;
  }
  // No key means that no view has given this server a realm yet, and the colour is dropped.
  // Otherwise the key is checked again under the write lock, as the realm may change in between.
  if (key.empty()) return;
  rememberRealmBranding(std::string(server_id), key, color);
}

// Called from the meter's task. It puts new values into a copy of the shown Snapshot without
// projecting the view again, and it emits to the page without calling the observer.
void GUIService::AllocationChanged() {
  const base::WallTime now = in_->Now();
  {
    std::unique_lock lock(in_->mu);
    if (!in_->local_allocation) return;
    auto copy = std::make_shared<Snapshot>(*in_->snapshot);
    ApplyLocalAllocation(*copy, in_->local_allocation->Values());
    // A folder measured again to the same bytes: the next news carries its
    // new time.
    if (OnlyTimeHasPassed(*in_->snapshot, *copy, now)) return;
    copy->Revision = in_->snapshot->Revision + 1;
    in_->snapshot = std::move(copy);
  }
  emitSnapshot(*in_);
}

app::ViewModelRef GUIService::ViewModel() const {
  std::shared_lock lock(in_->mu);
  // Before the first view this answers an empty model, so a caller need not test for null.
  return in_->view ? in_->view : std::make_shared<const app::ViewModel>();
}

void GUIService::RepublishRenderedView() {
  app::ViewModelRef last;
  {
    std::shared_lock lock(in_->mu);
    // With neither a page nor an observer there is nobody to show the new wording to, and the work
    // is skipped.
    if (in_->emitter == nullptr && !in_->observer) return;
    last = in_->daemon_view;
  }
  if (last) OnChange(last);
}

// This computer's repository names.

namespace {

constexpr std::string_view kRepositoryNotShown = "repository is not in the current view";

// The naming of one repository of view, with the name stored for it.
base::Result<RepositoryNaming> namingIn(const app::ViewModel* view, const reponames::Store* store,
                                        std::string_view server_id, std::string_view repo_id) {
  if (view != nullptr) {
    for (const app::RepoViewModel& p : view->Repos) {
      if (p.ServerID != server_id || p.ID != repo_id) continue;
      // Name starts as the own name and is replaced only by a stored one. Without a store the
      // result is therefore the own name with Custom false.
      RepositoryNaming n{p.ServerID, p.ID, reponames::OwnName(p), reponames::OwnName(p), false};
      if (std::optional<std::string> stored = store ? store->Name(server_id, repo_id) : std::nullopt) {
        n.Name = std::move(*stored);
        n.Custom = true;
      }
      return n;
    }
  }
  return base::Fail(std::string(kRepositoryNotShown));
}

}  // namespace

void GUIService::AttachRepoNames(std::shared_ptr<reponames::Store> store, RepoRenamedHook hook) {
  std::unique_lock lock(in_->mu);
  in_->repo_names = std::move(store);
  in_->on_repo_renamed = std::move(hook);
}

void GUIService::AttachProgress(windows::ProgressService* progress) {
  std::unique_lock lock(in_->mu);
  in_->progress = progress;
}

windows::ProgressService* GUIService::Progress() const {
  std::shared_lock lock(in_->mu);
  return in_->progress;
}

base::Result<RepositoryNaming> GUIService::RepositoryNamingOf(std::string_view server_id,
                                                              std::string_view repo_id) const {
  app::ViewModelRef daemon_view;
  std::shared_ptr<reponames::Store> store;
  {
    std::shared_lock lock(in_->mu);
    // The daemon view is used because it still has the names the repositories came with; view may
    // already show a local one.
    daemon_view = in_->daemon_view;
    store = in_->repo_names;
  }
  // The store's lock is taken with the bridge's released.
  return namingIn(daemon_view.get(), store.get(), base::TrimSpace(server_id), base::TrimSpace(repo_id));
}

base::Result<RepositoryNaming> GUIService::RenameRepository(std::string_view server_id, std::string_view repo_id,
                                                            std::string_view name) {
  const std::string server(base::TrimSpace(server_id));
  const std::string repo(base::TrimSpace(repo_id));
  // Refuses a repository that is not in the view before anything is written, and supplies the own
  // name for the comparison below.
  const RepositoryNaming before = TAVREL_TRY(RepositoryNamingOf(server, repo));
  auto [normalised, valid] = reponames::Normalize(name);
  if (!valid) return base::Fail(reponames::ErrInvalidName());
  // The own name is not stored as a copy: it would hide a later rename by
  // the repository's owner.
  if (normalised == before.OwnName) normalised.clear();
  std::shared_ptr<reponames::Store> store;
  RepoRenamedHook hook;
  {
    std::shared_lock lock(in_->mu);
    store = in_->repo_names;
    hook = in_->on_repo_renamed;
  }
  if (!store) return base::Fail("repository names unavailable");
  // A failed write returns here, so neither the view nor the hook sees a name that was not stored.
  TAVREL_TRY(store->Set(server, repo, normalised));
  // The daemon view is read after the write: one the runner delivered while
  // the file was written must not be replaced by an older one.
  app::ViewModelRef daemon_view;
  {
    std::shared_lock lock(in_->mu);
    daemon_view = in_->daemon_view;
  }
  OnChange(daemon_view);
  // Read back from the store, so the hook and the caller get the name now in force: after a reset
  // to the own name, the own name and not an empty one.
  RepositoryNaming after = TAVREL_TRY(RepositoryNamingOf(server, repo));
  if (hook) hook(after.ServerID, after.RepoID, after.Name);
  return after;
}

// Feedback is outside the one-at-a-time delivery of Snapshots: it goes out even while one is
// unacknowledged and leaves the pending flag as it is.
void GUIService::EmitActionFeedback(std::string_view level, std::string_view title, std::string_view message) {
  // Under the presentation lock, as every emission: see AttachEmitter.
  std::lock_guard presentation(in_->presentation_mu);
  SnapshotEmitter* emitter = nullptr;
  {
    std::shared_lock lock(in_->mu);
    emitter = in_->emitter;
  }
  if (emitter == nullptr) return;
  base::json::Value data = base::json::Value::object();
  data["level"] = std::string(level);
  data["title"] = std::string(title);
  if (!message.empty()) data["message"] = std::string(message);
  static_cast<void>(emitter->Emit(kActionFeedbackEvent, data));
}

// Answers true only when the language really changed. Data that is not a string, a locale the
// texts do not hold and the current locale all give false and change nothing.
bool GUIService::OnNativeLanguage(const base::json::Value& data) {
  if (!data.is_string()) return false;
  std::string locale = data.get<std::string>();
  auto current = in_->language.load();
  if (!current || !current->Holds(locale) || current->Locale() == locale) return false;
  // Stores a new object for the new locale. A lookup that already loaded the old one finishes with
  // it. The view is not projected again here.
  in_->language.store(current->WithLocale(locale));
  if (auto cache = in_->domain.load()) cache->Use(locale);
  return true;
}

// Texts.

std::string GUIService::DomainMessage(std::string_view code, std::string_view key,
                                      const messagerender::Details* details) const {
  auto cache = in_->domain.load();
  // Without catalogues the message is built from the code and key alone, and details is not used.
  if (!cache) return messagerender::DiagnosticMessage(code, key);
  return cache->Render(code, key, details);
}

std::string GUIService::DomainHint(std::string_view hint_code) const {
  auto cache = in_->domain.load();
  return cache ? cache->Hint(hint_code) : std::string();
}

std::string GUIService::LocalizeText(std::string_view key, std::string_view fallback) const {
  auto language = in_->language.load();
  // The fallback serves only when no language is set. Once one is, the answer for a key is left to
  // its Text, and the fallback is not consulted.
  if (!language) return std::string(fallback);
  return language->Text(key);
}

std::string GUIService::LocalizePlural(std::string_view key, int64_t count, std::string_view fallback) const {
  auto language = in_->language.load();
  if (!language) return std::string(fallback);
  return language->Plural(key, count);
}

}  // namespace tavrel::gui
