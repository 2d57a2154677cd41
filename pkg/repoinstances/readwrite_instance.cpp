#include "pkg/repoinstances/readwrite_instance.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/base/atomic_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/time.hpp"
#include "pkg/canonicalrebuild/rebuild.hpp"
#include "pkg/commit/errors.hpp"
#include "pkg/commit/portable_gate.hpp"
#include "pkg/errcat/errcat.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/repoinstances/editing_policy.hpp"
#include "pkg/repoinstances/error_sink.hpp"
#include "pkg/repoinstances/lock_wiring.hpp"
#include "pkg/repoinstances/metadata_watch.hpp"
#include "pkg/repoinstances/rw_settings.hpp"
#include "pkg/repoinstances/startup_update.hpp"
#include "pkg/repoinstances/status.hpp"
#include "pkg/runtime/lifetime.hpp"
#include "pkg/talk/logger.hpp"

namespace tavrel::repoinstances::detail {

using canonicalrebuild::CanonicalPlanSlot;
using canonicalrebuild::CanonicalRecoveryHooks;
using canonicalrebuild::MakeCanonicalRecoveryHooks;

namespace cv1 = contract::v1;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- passport session ----

struct passportSession::State {
  base::Context lifetime = base::Context::Background();
  base::CancelFunc cancel;
  base::Signal done;
  std::shared_ptr<PassportManager> manager;
  std::once_flag once;
  base::Signal stopDone;
  std::mutex mu;
  base::Status err = base::Ok();
};

base::Result<std::shared_ptr<passportSession>> passportSession::Start(const base::Context& parent,
                                                                      std::shared_ptr<PassportManager> manager) {
  if (!manager) return base::Fail("passport manager is required");
  auto s = std::make_shared<State>();
  auto [ctx, cancel] = base::Context::WithCancel(parent);
  s->lifetime = ctx;
  s->cancel = std::move(cancel);
  s->manager = std::move(manager);
  runtime::Go(s->lifetime, [s] {
    s->manager->Run(s->lifetime);
    s->done.Fire();
  });
  return std::make_shared<passportSession>(s);
}

base::Status passportSession::Stop(const base::Context& ctx) {
  std::call_once(s_->once, [s = s_] {
    runtime::Go(s->lifetime, [s] {
      s->cancel();
      s->done.WaitForever();
      // Every passport goes back, even when the caller stopped waiting.
      auto [release_ctx, release_cancel] = base::Context::WithTimeout(base::Context::Background(), 30s);
      base::Status st = s->manager->ReleaseAll(release_ctx);
      release_cancel();
      {
        std::lock_guard lock(s->mu);
        s->err = std::move(st);
      }
      s->stopDone.Fire();
    });
  });
  if (auto waited = base::Wait(ctx, {&s_->stopDone}); !waited) return base::Fail(waited.error());
  std::lock_guard lock(s_->mu);
  return s_->err;
}

// ---- the pipeline ----

base::Status runReadWritePipeline(const base::Context& ctx, const config::Repo& repo,
                                  std::shared_ptr<ipcserver::RepoState> state, repoEventSource* source,
                                  repoCommitRunner* runner) {
  if (!state || source == nullptr || runner == nullptr) return base::Fail("read-write pipeline is incomplete");
  const std::string wc = repo.LocalPath;
  if (!workingCopyMetadataAvailable(wc)) {
    markWorkingCopyMissing(*state);
    return base::Ok();
  }

  auto [pctx, pcancel] = base::Context::WithCancel(ctx);
  auto lost = std::make_shared<base::WakeOne>();
  {
    // The scanner and the service would only fail over and over on a working
    // copy without metadata: its disappearance ends the pipeline.
    std::unique_ptr<metadataWatch::Watch> watch = metadataWatch::Shared().Start(wc, [lost, cancel = pcancel] {
      lost->Signal();
      cancel();
    });
    state->SetState("active");
    runner->Run(pctx, repo.ID, wc, source->Start(pctx));
    pcancel();
  }

  if (lost->Take() || !workingCopyMetadataAvailable(wc)) {
    markWorkingCopyMissing(*state);
  } else {
    state->SetState("stopping");
  }
  return base::Ok();
}

namespace {

// The metadata folders of a working copy, in the order they are made.
const std::vector<fs::path> kMetadataFolders = {
    "state", "commit_cache", "passports", "tickets", fs::path("locks") / "global", fs::path("locks") / "repo", "logs",
};

class scannerSource final : public repoEventSource {
 public:
  explicit scannerSource(std::shared_ptr<watcher::Scanner> s) : s_(std::move(s)) {}
  std::shared_ptr<watcher::EventQueue> Start(const base::Context& ctx) override { return s_->Start(ctx); }

 private:
  std::shared_ptr<watcher::Scanner> s_;
};

class serviceRunner final : public repoCommitRunner {
 public:
  explicit serviceRunner(std::shared_ptr<commit::Service> s) : s_(std::move(s)) {}
  void Run(const base::Context& ctx, const std::string& repo_id, const std::string& wc,
           std::shared_ptr<watcher::EventQueue> events) override {
    s_->Run(ctx, repo_id, wc, std::move(events));
  }

 private:
  std::shared_ptr<commit::Service> s_;
};

base::Error fault(const char* key, std::optional<base::Error> cause = std::nullopt) {
  return errcat::New(errcat::Key{key}, {}, std::move(cause)).Err();
}

// Passports off: the store must hold nothing still in flight, since no
// manager will finish it.
base::Status checkSettled(const ReadWriteDependencies& deps, const fs::path& store) {
  if (deps.checkSettledPassports) {
    base::Status st = deps.checkSettledPassports(store);
    if (st) return st;
    const errcat::Fault* f = errcat::Find(st.error());
    if (f != nullptr && f->Spec.Key == errcat::Key{"passport.replacement_uncertain"}) return st;
    return base::Fail(fault("passport.replacement_uncertain", st.error()));
  }
  struct stat sb {};
  if (::lstat(store.c_str(), &sb) != 0 && errno == ENOENT) return base::Ok();
  // Without a reader of the store, only its absence proves nothing is pending.
  return base::Fail(fault("passport.replacement_uncertain"));
}

// An interrupted baseline leaves the new manifest under its temporary name.
base::Status repairBaseline(const fs::path& state_dir) {
  std::error_code ec;
  const fs::path ok = state_dir / "baseline.ok";
  const fs::path tmp = state_dir / "manifest.tmp";
  const fs::path manifest = state_dir / "manifest.json";
  if (!fs::exists(ok, ec) || !fs::exists(tmp, ec) || fs::exists(manifest, ec)) return base::Ok();
  fs::rename(tmp, manifest, ec);
  if (ec) return base::Fail(base::Sprintf("repair scanner baseline: %s", ec.message()));
  fs::remove(ok, ec);
  return base::Ok();
}

// The working copy's record of what differs on disk, as the scanner's
// baseline takes it in.
base::Result<watcher::WorkingCopyRecord> readWorkingCopyRecord(const base::Context& ctx, client::Client& client,
                                                               const std::string& wc) {
  const std::vector<client::StatusEntry> status = TAVREL_TRY(client.Status(ctx, wc, {}));
  const fs::path root = fs::path(wc).lexically_normal();
  watcher::WorkingCopyRecord out;
  for (const client::StatusEntry& e : status) {
    std::string rel = e.Path;
    if (!rel.empty() && rel.front() == '/') rel = fs::path(rel).lexically_relative(root).generic_string();
    if (rel.empty() || rel == "." || rel == ".." || rel.starts_with("../")) continue;
    if (e.Item == "unversioned") {
      out.Unversioned.push_back(std::move(rel));
    } else if (e.Item == "missing") {
      out.Missing.push_back(std::move(rel));
    } else if (e.Item == "modified") {
      out.Modified.push_back(std::move(rel));
    }
  }
  return out;
}

std::optional<cv1::ChangeStormStatus> toContract(const std::optional<watcher::ChangeStormStatus>& s) {
  if (!s) return std::nullopt;
  cv1::ChangeStormStatus out;
  out.Phase = s->Phase;
  out.Since = base::FormatRFC3339Nano(s->Since);
  out.Changes = s->Changes;
  out.QuietScans = s->QuietScans;
  out.PendingEvents = s->PendingEvents;
  out.Detail = s->Detail;
  return out;
}

cv1::IntentPlan toContract(const commit::IntentPlan& p) {
  cv1::IntentPlan out;
  out.PlanID = p.plan_id;
  out.RepoID = p.repo_id;
  out.Choice = p.choice;
  out.ExpiresAt = p.expires_at;
  // No path is sent as null, as the service's own form has it.
  if (!p.paths.empty()) {
    std::vector<cv1::IntentPath> paths;
    for (const auto& ip : p.paths) {
      paths.push_back(
          cv1::IntentPath{.Path = ip.path, .Operation = ip.operation, .Size = ip.size, .SHA256 = ip.sha256});
    }
    out.Paths = std::move(paths);
  }
  return out;
}

cv1::CommitRecoveryPlan toContract(const commit::CommitRecoveryPlan& p) {
  cv1::CommitRecoveryPlan out;
  out.PlanID = p.plan_id;
  out.RepoID = p.repo_id;
  out.TransactionID = p.transaction_id;
  out.Choice = p.choice;
  out.FirstRevision = p.first_revision;
  out.HeadRevision = p.head_revision;
  if (!p.paths.empty()) out.Paths = p.paths;
  out.ExpiresAt = p.expires_at;
  out.Conflicts = p.conflicts;
  out.ConflictCopy = p.conflict_copy;
  out.Archive = p.archive;
  return out;
}

commit::LockReleaseRequest fromContract(const cv1::LockReleaseRequest& r) {
  return commit::LockReleaseRequest{.RequestID = r.RequestID,
                                    .ServerID = r.ServerID,
                                    .RepoID = r.RepoID,
                                    .Path = r.Path,
                                    .ObservedLockID = r.ObservedLockID,
                                    .Role = r.Role,
                                    .State = r.State};
}

// The rename refusals as the contract server names them.
base::Status renameRefusal(const base::Status& st) {
  if (st) return st;
  const base::Error& err = st.error();
  if (base::Is(err, commit::ErrRenameNameUnportable())) return base::Fail(ipcserver::ErrRenameNameUnportable());
  if (base::Is(err, commit::ErrRenameTargetExists())) return base::Fail(ipcserver::ErrRenameTargetExists());
  if (base::Is(err, commit::ErrRenameBlockedInUse())) return base::Fail(ipcserver::ErrRenameBlockedInUse());
  return st;
}

// What a read-write working copy offers: the lock operations, and the
// publication service's operations on the copy.
class readWritePort final : public repoLockPort {
 public:
  using refreshFunc = std::function<void()>;
  using rebuildFunc = decltype(ReadWriteDependencies::canonicalRebuild);
  readWritePort(repoLockOps locks, std::shared_ptr<commit::Service> svc, std::string wc, refreshFunc refresh,
                rebuildFunc rebuild, config::Repo repo, std::shared_ptr<client::Client> client)
      : repoLockPort(std::move(locks)),
        svc_(std::move(svc)),
        wc_(std::move(wc)),
        refresh_(std::move(refresh)),
        rebuild_(std::move(rebuild)),
        repo_(std::move(repo)),
        client_(std::move(client)) {}

  base::Result<int64_t> Publish(const base::Context& ctx, const std::string& comment) override {
    int64_t revision = TAVREL_TRY(svc_->RequestPublish(ctx, wc_, comment));
    refresh_();
    return revision;
  }
  base::Status SetDepth(const base::Context& ctx, const std::string& path, const std::string& depth) override {
    return svc_->SetDepth(ctx, wc_, path, depth);
  }
  base::Status Adopt(const base::Context& ctx, const std::string& path, int64_t revision) override {
    return svc_->AdoptPath(ctx, wc_, path, revision);
  }
  base::Status WithLocalStatus(const base::Context& ctx, const std::vector<std::string>& paths,
                               const ipcserver::LocalStatusConfirm& confirm) override {
    return svc_->WithLocalStatus(ctx, wc_, paths, confirm);
  }
  base::Status WithLocalSubtreeStatus(const base::Context& ctx, const std::string& path,
                                      const ipcserver::LocalStatusConfirm& confirm) override {
    return svc_->WithLocalSubtreeStatus(ctx, wc_, path, confirm);
  }
  base::Status WithLocalMetadataGuard(const base::Context& ctx, const ipcserver::Operation& operation) override {
    return svc_->WithLocalMetadataGuard(ctx, wc_, operation);
  }
  base::Status WithFileRelease(const base::Context& ctx, const std::string& path, bool recovery,
                               const ipcserver::Operation& operation, const ipcserver::Operation& completion) override {
    return svc_->WithFileRelease(ctx, wc_, path, recovery, operation, completionsOf(completion));
  }
  base::Status WithFileDelete(const base::Context& ctx, const std::string& source,
                              const watcher::FileDeleteSnapshot* recovery,
                              const ipcserver::FileDeleteOperation& operation,
                              const ipcserver::Operation& completion) override {
    return svc_->WithRemoteFileDelete(ctx, wc_, source, recovery, operation, completion);
  }
  base::Status WithTreeMutation(const base::Context& ctx, const std::string& source, const std::string& destination,
                                const watcher::TreeMoveSnapshot* recovery,
                                const ipcserver::TreeMoveOperation& operation,
                                const ipcserver::Operation& completion) override {
    return svc_->WithRemoteTreeMove(ctx, wc_, source, destination, recovery, operation, completionsOf(completion));
  }

  bool OffersIntents() const override { return true; }
  base::Result<cv1::IntentPlan> PlanIntents(const base::Context& ctx) override {
    return toContract(TAVREL_TRY(svc_->PlanIntents(ctx)));
  }
  base::Result<cv1::IntentApplyResult> ApplyIntents(const base::Context& ctx, const std::string& plan_id,
                                                    const std::string& choice) override {
    commit::IntentApplyResult r = TAVREL_TRY(svc_->ApplyIntents(ctx, plan_id, choice));
    return cv1::IntentApplyResult{.PlanID = r.plan_id, .State = r.state};
  }

  bool OffersCommitRecovery() const override { return true; }
  bool CommitRecoveryRequired() override { return svc_->CommitRecoveryRequired(); }
  base::Result<cv1::CommitRecoveryPlan> PlanCommitRecovery(const base::Context& ctx) override {
    return toContract(TAVREL_TRY(svc_->PlanCommitRecovery(ctx)));
  }
  base::Result<cv1::CommitRecoveryApplyResult> ApplyCommitRecovery(const base::Context& ctx, const std::string& plan_id,
                                                                   const std::string& choice) override {
    commit::CommitRecoveryApplyResult r = TAVREL_TRY(svc_->ApplyCommitRecovery(ctx, plan_id, choice));
    // Without a rebuild the service cannot have accepted one: the answer
    // then goes back as it came.
    if (r.state == commit::kRecoveryStateRebuildRequested && rebuild_) {
      TAVREL_TRY(rebuild_(ctx, repo_, client_));
      r.state = std::string(commit::kRecoveryStateRebuilt);
    }
    return cv1::CommitRecoveryApplyResult{.PlanID = r.plan_id, .State = r.state};
  }

  base::Result<std::vector<cv1::Notice>> Notices() override {
    std::vector<shout::Notice> notices = TAVREL_TRY(svc_->RecentNotices());
    std::vector<cv1::Notice> out;
    out.reserve(notices.size());
    for (const auto& n : notices) out.push_back(contractNotice(n));
    return out;
  }
  base::Status AckNotice(const std::string& id) override { return svc_->AckNotice(id); }

 private:
  static std::vector<std::function<base::Status()>> completionsOf(const ipcserver::Operation& completion) {
    std::vector<std::function<base::Status()>> completions;
    if (completion) completions.push_back(completion);
    return completions;
  }

  std::shared_ptr<commit::Service> svc_;
  std::string wc_;
  refreshFunc refresh_;
  rebuildFunc rebuild_;
  config::Repo repo_;
  std::shared_ptr<client::Client> client_;
};

void clearScannerHooks(ipcserver::RepoState& state) {
  state.SetWorkingCopySizeFunc(nullptr);
  state.SetChangeStormFunc(nullptr);
  state.SetScannerFaultFunc(nullptr);
  state.SetRenameUnportableFunc(nullptr);
  // The service's counters too: the record must not point at a service
  // that no longer runs.
  state.SetRecoveryStatsFunc(nullptr);
}

// What a failed start takes back, newest first.
struct startUndo {
  std::shared_ptr<ipcserver::RepoState> state;
  std::string wc;
  talk::Logger logger;
  reposupervisor::Key key;
  std::shared_ptr<ReservationCoordinator> reservations;
  bool pid = false;
  std::shared_ptr<passportSession> session;
  bool scannerHooks = false;
  bool port = false;
  bool overlay = false;
  bool armed = true;

  ~startUndo() {
    if (!armed) return;
    if (scannerHooks) clearScannerHooks(*state);
    if (port) {
      state->SetWorkingCopyPort(nullptr);
      state->SetReservationListFunc(nullptr);
    }
    if (overlay && reservations) reservations->DetachLocal(key);
    if (port) logger.Infof("reservation/lock listing unwired (instance setup unwound)");
    if (session) base::IgnoreError(session->Stop(base::Context::Background()), "the start already failed");
    if (pid) base::IgnoreError(removeDaemonPID(wc), "the start already failed");
  }
};

}  // namespace

}  // namespace tavrel::repoinstances::detail

namespace tavrel::repoinstances {

base::Result<std::shared_ptr<reposupervisor::Instance>> StartReadWrite(const base::Context& lifecycle,
                                                                       const RepoRuntime& runtime,
                                                                       std::shared_ptr<client::Client> client,
                                                                       const reposupervisor::Desired& desired,
                                                                       const ReadWriteDependencies& deps) {
  using namespace detail;  // the pipeline is assembled from the room's private steps
  if (!runtime.state) return base::Fail("read-write repository state is required");
  const config::Repo repo = runtime.config;
  const std::shared_ptr<ipcserver::RepoState> state = runtime.state;
  const std::string wc = repo.LocalPath;
  const reposupervisor::Key key = desired.Key;
  const std::shared_ptr<ReservationCoordinator> coord = deps.reservations;
  const talk::Logger logger = talk::With("repo:" + repo.ID);
  const fs::path meta = tavrelDir(wc);
  const fs::path state_dir = stateDir(wc);

  for (const fs::path& folder : kMetadataFolders) {
    const fs::path dir = meta / folder;
    if (auto st = base::MakeDirs(dir, 0755); !st) {
      return base::Fail(base::Errorf("init directory %s: %w", dir.string(), st.error()));
    }
  }
  // The dot in its name already hides .tavrel here; the starter gives the
  // folder its icon once the instance runs.

  TAVREL_TRY(writeDaemonPID(wc));
  startUndo undo{.state = state, .wc = wc, .logger = logger, .key = key, .reservations = coord};
  undo.pid = true;

  const std::string instance_id = TAVREL_TRY(loadOrCreateUUID(state_dir / "client.uuid"));

  const fs::path store = meta / "passports" / "passports.json";
  const bool passports_on = repo.EditPassports;
  std::shared_ptr<PassportManager> passports;
  if (!passports_on) {
    TAVREL_TRY(checkSettled(deps, store));
    state->SetPassportIssues({});
  } else {
    if (!deps.openPassports) return base::Fail(fault("passport.replacement_unavailable"));
    PassportOpenRequest req;
    req.repo = repo;
    req.client = client;
    req.instanceID = instance_id;
    req.store = store;
    req.errors = errmap::NewSink(repoErrorWriter{meta / "logs" / "errors.jsonl"}.Lines(), "passport:" + repo.ID);
    req.state = state;
    passports = TAVREL_TRY(deps.openPassports(req));
    undo.session = TAVREL_TRY(passportSession::Start(lifecycle, passports));
  }

  TAVREL_TRY(repairBaseline(state_dir));

  watcherSettings ws = buildWatcherOptions(repo, state_dir / "manifest.json", state_dir / "commit.busy");
  ws.options.StormChanged = [state] { state->EmitEvent("activity.changed"); };
  ws.options.PublicationPending = [wc] {
    return commit::HasUnresolvedCommit(wc) || commit::HasPendingLocalMutation(wc);
  };
  ws.options.ReadRecord = [client, wc](const base::Context& ctx) { return readWorkingCopyRecord(ctx, *client, wc); };
  std::shared_ptr<watcher::Scanner> scanner = TAVREL_TRY(watcher::NewScanner(ws.options));

  undo.scannerHooks = true;
  state->SetWorkingCopySizeFunc([scanner] { return scanner->WorkingCopySize(); });
  state->SetChangeStormFunc([scanner] { return toContract(scanner->ChangeStormStatus()); });
  state->SetScannerFaultFunc([scanner] { return scanner->Fault(); });
  {
    const cv1::PendingStats p = state->Snapshot().Pending;
    scanner->RestoreStormBacklog(p.Added + p.Modified + p.Deleted + p.Renamed + p.RenameUncertain);
  }

  commitServiceInputs in;
  in.repo = repo;
  in.client = client;
  if (deps.newHeadSVN) in.headClient = deps.newHeadSVN(repo);
  in.rules = buildCommitRules(repo, ws.latency);
  in.gate = deps.gate;
  in.mutex = deps.mutex;
  in.instanceID = instance_id;
  if (auto sink = openRepoErrorSink(meta / "logs" / "errors.jsonl", "commit:" + repo.ID); sink) {
    in.sink = *sink;
  } else {
    logger.Warnf("structured errors disabled: %v", sink.error());
  }
  in.ipc = deps.ipc;
  in.state = state;
  in.passports = passports;
  in.activity = deps.activity;
  in.scanner = scanner;
  if (repo.Anchor && deps.anchorMergeRevision) {
    in.anchorMergeRevision = [fn = deps.anchorMergeRevision, repo] { return fn(repo); };
  }
  if (coord) {
    in.checkPublication = [coord, key](const base::Context& ctx) { return coord->CheckStorage(ctx, key); };
  }
  commitAssembly assembly = TAVREL_TRY(buildCommitService(in));
  const std::shared_ptr<commit::Service> svc = assembly.service;
  const std::shared_ptr<errmap::Sink> sink = in.sink;

  state->SetRenameUnportableFunc([svc, wc](const base::Context&, const std::string& path, const std::string& name) {
    return renameRefusal(svc->RenameUnportable(wc, path, name));
  });
  svc->BindWorkingCopy(repo.ID, wc);

  startupUpdateTarget target;
  target.service = svc.get();
  target.recovery = assembly.recovery.get();
  target.repoID = repo.ID;
  target.syncHeld = [scanner] { return scanner->ChangeStormPaused(); };
  target.anchor = repo.Anchor;
  const bool updated = recoverReadWriteWorkingCopy(
      lifecycle, *client, wc, target, sink.get(), logger,
      {[svc, &lifecycle, id = repo.ID, wc](const std::string& out) { svc->RecordUpdate(lifecycle, id, wc, out); }});
  if (updated) svc->ReconcileStandingConflicts(lifecycle, wc);

  // The first attempt runs here, outside any guard: nothing else writes to
  // the working copy yet.
  bool deferred = true;
  if (!commit::HasPendingLocalMutation(wc) && !scanner->ChangeStormPaused()) {
    deferred = applyEditingPolicyMigration(lifecycle, repo, *client, wc, state_dir, instance_id, passports_on,
                                           sink.get(), logger);
  }
  std::shared_ptr<base::WakeOne> wake;
  if (deferred) {
    wake = std::make_shared<base::WakeOne>();
    assembly.setOnBatchPublished([wake] { wake->Signal(); });
  }

  if (updated) svc->ReconcileOwnedAccess(lifecycle, wc);

  if (coord) {
    coord->AttachLocal(key, client, wc, passports);
    undo.overlay = true;
  }
  const std::string server_id = key.ServerID;
  auto refresh = [coord, server_id] {
    if (coord) coord->RequestRefresh(server_id, true);
  };
  undo.port = true;
  state->SetWorkingCopyPort(std::make_shared<readWritePort>(repoLockFuncs(*state, client, wc, passports, refresh), svc,
                                                            wc, refresh, deps.canonicalRebuild, repo, client));
  logger.Infof("reservation/lock listing wired (read-write)");
  state->SetSparse(repo.Sparse);

  if (deps.canonicalRebuild) {
    CanonicalRecoveryHooks hooks = MakeCanonicalRecoveryHooks(repo, client, std::make_shared<CanonicalPlanSlot>());
    svc->SetCanonicalRecoveryHooks(hooks.plan, hooks.accept);
  }

  const std::shared_ptr<passportSession> session = undo.session;
  ipcserver::Server* ipc = deps.ipc;
  const std::shared_ptr<runtime::Gate> gate = deps.gate;
  const std::shared_ptr<runtime::RepoMutex> mutex = deps.mutex;

  reposupervisor::RunFunc run = [=](const base::Context& rctx) -> base::Status {
    std::thread migration;
    base::CancelFunc stop_migration;
    if (wake) {
      auto [mctx, mcancel] = base::Context::WithCancel(rctx);
      stop_migration = mcancel;
      migration = std::thread([=] {
        writeGuardFunc guard = [svc, wc](const base::Context& c, const std::function<base::Status()>& op) {
          return svc->WithWorkingCopyWrite(c, wc, op);
        };
        migrateFunc migrate = [=](const base::Context& c) {
          return applyEditingPolicyMigration(c, repo, *client, wc, state_dir, instance_id, passports_on, sink.get(),
                                             logger);
        };
        retryEditingPolicyMigration(mctx, *wake, gate.get(), mutex.get(), repo.RepoURL, guard, migrate, logger);
      });
    }
    std::thread claims;
    base::CancelFunc stop_claims;
    if (ipc != nullptr) {
      auto [cctx, ccancel] = base::Context::WithCancel(rctx);
      stop_claims = ccancel;
      claims = std::thread([=] {
        commit::LockReleaseSource source = [ipc, key] {
          std::vector<commit::LockReleaseRequest> out;
          for (const auto& r : ipc->LockReleaseRequests(key.ServerID, key.RepoID)) out.push_back(fromContract(r));
          return out;
        };
        commit::LockAcquireFunc acquire = [=](const base::Context& c,
                                              const std::vector<std::string>& paths) -> base::Result<std::string> {
          std::string text;
          if (passports) {
            text = TAVREL_TRY(passports->Acquire(c, paths, ""));
          } else {
            client::TextOutcome locked = client->Lock(c, wc, paths);
            TAVREL_TRY(locked.err);
            text = std::move(locked.text);
          }
          refresh();
          return text;
        };
        commit::LockReleaseChanges changes = [ipc] { return ipc->LockReleaseChanges(); };
        svc->RunLockReleaseClaims(cctx, repo.ID, wc, source, acquire, changes);
      });
    }

    scannerSource src(scanner);
    serviceRunner runner(svc);
    base::Status result = runReadWritePipeline(rctx, repo, state, &src, &runner);

    if (claims.joinable()) {
      stop_claims();
      claims.join();
    }
    if (migration.joinable()) {
      stop_migration();
      migration.join();
    }
    return result;
  };

  reposupervisor::CleanupFunc cleanup = [=](const base::Context& sctx) -> base::Status {
    clearScannerHooks(*state);
    state->SetWorkingCopyPort(nullptr);
    state->SetReservationListFunc(nullptr);
    if (coord) coord->DetachLocal(key);
    logger.Infof("reservation/lock listing unwired (instance stopping)");
    // Passports that could not be given back (the server unreachable, the
    // repository gone) run out on the server by themselves and stay in the
    // working copy's store. The instance has stopped all the same: reported
    // as a failed stop, it would stay registered as running, and every later
    // view of its server would fail to stop it again.
    if (session) {
      if (base::Status st = session->Stop(sctx); !st) logger.Warnf("give edit passports back at stop: %v", st.error());
    }
    return removeDaemonPID(wc);
  };

  std::shared_ptr<reposupervisor::ManagedInstance> inst =
      TAVREL_TRY(reposupervisor::StartManaged(lifecycle, std::move(run), std::move(cleanup)));
  undo.armed = false;
  return std::shared_ptr<reposupervisor::Instance>(std::move(inst));
}

}  // namespace tavrel::repoinstances
