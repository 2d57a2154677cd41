/*
 * Starts a read-write repository instance, runs it and takes it down. StartReadWrite builds one
 * readWriteStart, whose steps fill a shared readWriteParts: metadata folders, PID file, passport
 * session, scanner, commit service, startup recovery and the ports on RepoState. StartManaged then
 * receives two closures over those parts, one to run and one to clean up. The run feeds the
 * scanner's event queue into the commit service until the context ends or the working copy's
 * metadata disappears, with up to two background tasks beside it. A start that fails part-way is
 * unwound by startUndo, so the order of the steps matters.
 */
#include "pkg/repoinstances/readwrite_instance.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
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
  // The context the manager runs under, derived from the parent given to Start, so it ends either
  // with the parent or through cancel.
  base::Context lifetime = base::Context::Background();
  base::CancelFunc cancel;
  // Fired once the manager's Run has returned. Stop waits for it, so passports are not released
  // while Run is still working.
  base::Signal done;
  std::shared_ptr<PassportManager> manager;
  // Makes one release serve every Stop: a second caller starts nothing, waits on the same stopDone
  // and reads the same err.
  std::once_flag once;
  // Fired after err has been stored, so whoever sees it fire may read the final result of the
  // release.
  base::Signal stopDone;
  // Guards err, which the release task writes and each Stop caller reads.
  std::mutex mu;
  base::Status err = base::Ok();
};

// Starts the manager's Run in the background and returns at once. The session has to be stopped
// with Stop, because ending the parent context ends Run but gives no passports back.
base::Result<std::shared_ptr<passportSession>> passportSession::Start(const base::Context& parent,
                                                                      std::shared_ptr<PassportManager> manager) {
  if (!manager) return base::Fail("passport manager is required");
  auto s = std::make_shared<State>();
  auto [ctx, cancel] = base::Context::WithCancel(parent);
  s->lifetime = ctx;
  s->cancel = std::move(cancel);
  s->manager = std::move(manager);
  // The task holds its own reference to the state, so the manager and the signals outlive the
  // session object if that is dropped while Run is still going.
  runtime::Go(s->lifetime, [s] {
    s->manager->Run(s->lifetime);
    s->done.Fire();
  });
  return std::make_shared<passportSession>(s);
}

// Ends the manager and gives the passports back. The caller's context limits the waiting and not
// the release: if it ends first, Stop returns that error while the task carries on, and a later
// Stop can still collect the real result.
base::Status passportSession::Stop(const base::Context& ctx) {
  std::call_once(s_->once, [s = s_] {
    // The release gets a task of its own because the calling thread may leave early, when its
    // context ends.
    runtime::Go(s->lifetime, [s] {
      // Cancel comes before the wait: Run returns when its context ends, so without the cancel the
      // wait for done could last as long as the parent context.
      s->cancel();
      s->done.WaitForever();
      // Every passport goes back, even when the caller stopped waiting.
      auto [release_ctx, release_cancel] = base::Context::WithTimeout(base::Context::Background(), 30s);
      // Uses a fresh context with a 30 second limit. The session's own context has just been
      // cancelled and would be of no use for talking to the server.
      base::Status st = s->manager->ReleaseAll(release_ctx);
      release_cancel();
      {
        // The result is stored before stopDone fires; the other way round a waiting caller could
        // read the initial Ok instead of a failure.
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
  // Wiring mistakes are the only errors this function reports. Missing metadata is shown through
  // the repository state and returns Ok, so it does not count as a failed run.
  if (!state || source == nullptr || runner == nullptr) return base::Fail("read-write pipeline is incomplete");
  const std::string wc = repo.LocalPath;
  // Checked before the watch and the scanner start, so a copy that is already without metadata
  // never shows "active".
  if (!workingCopyMetadataAvailable(wc)) {
    markWorkingCopyMissing(*state);
    return base::Ok();
  }

  // A context of its own lets the metadata watch end the scanner and the service without touching
  // the caller's context. Both get the same one, so they end together.
  auto [pctx, pcancel] = base::Context::WithCancel(ctx);
  // Remembers why the pipeline ended. It is shared with the watch callback, which captures its own
  // reference.
  auto lost = std::make_shared<base::WakeOne>();
  {
    // The scanner and the service would only fail over and over on a working
    // copy without metadata: its disappearance ends the pipeline.
    std::unique_ptr<metadataWatch::Watch> watch = metadataWatch::Shared().Start(wc, [lost, cancel = pcancel] {
      // Signal comes before cancel. The cancel may let Run return at once on the other thread, and
      // the check after it must already find the signal, or a lost copy could be reported as
      // "stopping".
      lost->Signal();
      cancel();
    });
    state->SetState("active");
    // Blocks for the life of the pipeline. The scanner's queue is created here and handed to the
    // runner, which drains it until pctx ends.
    runner->Run(pctx, repo.ID, wc, source->Start(pctx));
    // Run may also return without a cancel, and then this ends the scanner. The watch is dropped
    // at the end of this block, before the final state is chosen.
    pcancel();
  }

  // The second look at the disk covers metadata that vanished without the watch having told of it.
  // Example: the folder is deleted just as the caller cancels; lost is not set, yet the state
  // becomes working copy missing and not "stopping".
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

// Adapts the scanner to the interface the pipeline takes. The pipeline borrows it by raw pointer,
// so readWriteParts::run keeps it on its stack until the pipeline has returned.
class scannerSource final : public repoEventSource {
 public:
  explicit scannerSource(std::shared_ptr<watcher::Scanner> s) : s_(std::move(s)) {}
  std::shared_ptr<watcher::EventQueue> Start(const base::Context& ctx) override { return s_->Start(ctx); }

 private:
  std::shared_ptr<watcher::Scanner> s_;
};

// The commit service's side of the same arrangement: Run blocks in the service for as long as the
// service handles events.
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

// Builds an error from a catalogue key, so that callers can recognise it by key; the cause, when
// given, is kept with it.
base::Error fault(const char* key, std::optional<base::Error> cause = std::nullopt) {
  return errcat::New(errcat::Key{key}, {}, std::move(cause)).Err();
}

// Passports off: the store must hold nothing still in flight, since no
// manager will finish it.
base::Status checkSettled(const ReadWriteDependencies& deps, const fs::path& store) {
  // A checker, when supplied, decides alone. Its refusal passes through unchanged if it already
  // carries the expected key; any other failure is wrapped in that key, so a start refused here
  // shows one kind of fault whatever went wrong.
  if (deps.checkSettledPassports) {
    base::Status st = deps.checkSettledPassports(store);
    if (st) return st;
    const errcat::Fault* f = errcat::Find(st.error());
    if (f != nullptr && f->Spec.Key == errcat::Key{"passport.replacement_uncertain"}) return st;
    return base::Fail(fault("passport.replacement_uncertain", st.error()));
  }
  struct stat sb {};
  // Uses lstat so that a dangling symlink counts as a present store. A failure other than ENOENT,
  // such as a denied permission, proves nothing and leads to the refusal below.
  if (::lstat(store.c_str(), &sb) != 0 && errno == ENOENT) return base::Ok();
  // Without a reader of the store, only its absence proves nothing is pending.
  return base::Fail(fault("passport.replacement_uncertain"));
}

// An interrupted baseline leaves the new manifest under its temporary name.
base::Status repairBaseline(const fs::path& state_dir) {
  // Must run before the scanner is created, since the scanner is given this same manifest.json
  // path.
  std::error_code ec;
  const fs::path ok = state_dir / "baseline.ok";
  const fs::path tmp = state_dir / "manifest.tmp";
  const fs::path manifest = state_dir / "manifest.json";
  // Acts in one case: baseline.ok and manifest.tmp exist and manifest.json does not. A temporary
  // manifest without the marker is not known to be complete and stays where it is, and an existing
  // manifest is never replaced.
  if (!fs::exists(ok, ec) || !fs::exists(tmp, ec) || fs::exists(manifest, ec)) return base::Ok();
  fs::rename(tmp, manifest, ec);
  if (ec) return base::Fail(base::Sprintf("repair scanner baseline: %s", ec.message()));
  // The marker goes last. If the process ends between the rename and this line, the next start
  // finds no manifest.tmp and changes nothing. The result is not looked at, as the manifest is
  // already in place.
  fs::remove(ok, ec);
  return base::Ok();
}

// The working copy's record of what differs on disk, as the scanner's
// baseline takes it in.
base::Result<watcher::WorkingCopyRecord> readWorkingCopyRecord(const base::Context& ctx, client::Client& client,
                                                               const std::string& wc) {
  // A failed status call fails the whole record instead of passing for a copy without differences.
  const std::vector<client::StatusEntry> status = TAVREL_TRY(client.Status(ctx, wc, {}));
  const fs::path root = fs::path(wc).lexically_normal();
  watcher::WorkingCopyRecord out;
  for (const client::StatusEntry& e : status) {
    std::string rel = e.Path;
    // Absolute paths are made relative to the working copy. With wc "/w/r", "/w/r/docs/b.txt"
    // becomes "docs/b.txt", the root itself becomes ".", and "/w/x" becomes "../x"; the next line
    // drops the last two.
    if (!rel.empty() && rel.front() == '/') rel = fs::path(rel).lexically_relative(root).generic_string();
    if (rel.empty() || rel == "." || rel == ".." || rel.starts_with("../")) continue;
    // Three kinds of entry are recorded. Entries with another status word are left out without an
    // error.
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

// No storm stays no storm: the empty optional goes through, so a reader can tell it from a storm
// with zero counts.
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
  // Left unset when there are no paths, the same form as the intent plan above.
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
  // Translates the three refusals the contract server has names for. Success and other errors come
  // back as they were, so a new refusal in the commit package needs its own line here to be
  // recognised by name.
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
  // Takes shared ownership of the service and the client, so an operation that is under way keeps
  // them alive even after the port has been removed from the state. The refresh function is called
  // without a check and must not be empty; the rebuild function may be.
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
    // Returns early when the publication fails, so the refresh below follows successful
    // publications only.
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
  base::Status AdoptWritten(const base::Context& ctx, const std::string& path, int64_t revision) override {
    return svc_->AdoptWrittenPath(ctx, wc_, path, revision);
  }
  base::Result<std::vector<base::Status>> AdoptPaths(const base::Context& ctx, const std::vector<std::string>& paths,
                                                     int64_t revision) override {
    return svc_->AdoptPaths(ctx, wc_, paths, revision);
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
    // The service's plan is rebuilt in the contract's types; an error from the service is passed
    // on without a plan.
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
      // The rebuild runs inside this call, so the caller reads "rebuilt" only after it has
      // finished. If it fails, its error is the answer and the requested state is not reported.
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
  // An empty completion gives an empty list and not a list holding an empty function, which would
  // throw when called.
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

// Used by both a failed start and a normal cleanup. The installed closures own the scanner or the
// service, so replacing them also lets go of those references; a hook added in openScanner or
// assembleCommitService needs its counterpart here.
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
  // Each flag is raised as its step takes effect, so the destructor touches only what this start
  // has set up. A failure in openScanner, for example, stops the session and removes the PID file
  // but leaves the port alone.
  bool pid = false;
  std::shared_ptr<passportSession> session;
  bool scannerHooks = false;
  bool port = false;
  bool overlay = false;
  // Cleared once StartManaged has succeeded. From then on readWriteParts::cleanup owns the same
  // duties, and unwinding here would take down a running instance.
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
    // The background context sets no limit on the wait, so the failed start returns only after the
    // manager has ended and its release has answered. The result is dropped because the caller
    // already gets the error that stopped the start.
    if (session) base::IgnoreError(session->Stop(base::Context::Background()), "the start already failed");
    if (pid) base::IgnoreError(removeDaemonPID(wc), "the start already failed");
  }
};

// What a running read-write instance shares between its run, its two
// background tasks and its cleanup.
struct readWriteParts {
  config::Repo repo;
  std::shared_ptr<ipcserver::RepoState> state;
  std::shared_ptr<client::Client> client;
  std::string wc;
  reposupervisor::Key key;
  std::shared_ptr<ReservationCoordinator> coord;
  talk::Logger logger;
  fs::path stateDir;
  std::string instanceID;
  bool passportsOn = false;
  std::shared_ptr<PassportManager> passports;
  std::shared_ptr<passportSession> session;
  std::shared_ptr<watcher::Scanner> scanner;
  std::shared_ptr<commit::Service> svc;
  std::shared_ptr<errmap::Sink> sink;
  // Set while the editing-policy migration still waits for its turn.
  std::shared_ptr<base::WakeOne> wake;
  // May be null; run then leaves out the lock release claims, the only user of this pointer here.
  ipcserver::Server* ipc = nullptr;
  std::shared_ptr<runtime::Gate> gate;
  std::shared_ptr<runtime::RepoMutex> mutex;

  // Does nothing without a reservation coordinator, so callers need not check for one.
  void refresh() const {
    if (coord) coord->RequestRefresh(key.ServerID, true);
  }

  void migrateEditingPolicy(const base::Context& ctx) const {
    // Later attempts run beside a live pipeline, so each write goes through the service's working
    // copy guard. The first attempt, in recoverAtStart, needs none.
    writeGuardFunc guard = [svc = svc, wc = wc](const base::Context& c, const std::function<base::Status()>& op) {
      return svc->WithWorkingCopyWrite(c, wc, op);
    };
    migrateFunc migrate = [this](const base::Context& c) {
      return applyEditingPolicyMigration(c, repo, *client, wc, stateDir, instanceID, passportsOn, sink.get(), logger);
    };
    // Dereferences wake, so this may be called only when it is set; run checks that before it
    // starts the task.
    retryEditingPolicyMigration(ctx, *wake, gate.get(), mutex.get(), repo.RepoURL, guard, migrate, logger);
  }

  void claimReleasedLocks(const base::Context& ctx) const {
    // Only requests for this instance's server and repository are taken from the contract server,
    // which is asked again on each call.
    commit::LockReleaseSource source = [this] {
      std::vector<commit::LockReleaseRequest> out;
      for (const auto& r : ipc->LockReleaseRequests(key.ServerID, key.RepoID)) out.push_back(fromContract(r));
      return out;
    };
    commit::LockAcquireFunc acquire = [this](const base::Context& c,
                                             const std::vector<std::string>& paths) -> base::Result<std::string> {
      std::string text;
      // With passports on, the lock must come from the manager so that it is recorded as one of
      // its passports; a plain client lock would be unknown to it. Either way a failure returns
      // before the refresh.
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
    commit::LockReleaseChanges changes = [ipc = ipc] { return ipc->LockReleaseChanges(); };
    svc->RunLockReleaseClaims(ctx, repo.ID, wc, source, acquire, changes);
  }

  // The pipeline, with the migration and the lock-release claims beside it
  // for as long as it runs.
  base::Status run(const base::Context& ctx) const {
    // Derived from ctx, so a stop reaches the tasks directly, while stop_tasks can end them on its
    // own when the pipeline finishes first.
    auto [tasks_ctx, stop_tasks] = base::Context::WithCancel(ctx);
    runtime::TaskGroup tasks;
    // The tasks capture this. That holds because run waits for both before it returns, and the
    // managed instance's closure keeps the parts alive during run.
    if (wake) tasks.Start("editing policy migration", [this, c = tasks_ctx] { migrateEditingPolicy(c); });
    if (ipc != nullptr) tasks.Start("lock release claims", [this, c = tasks_ctx] { claimReleasedLocks(c); });
    scannerSource src(scanner);
    serviceRunner runner(svc);
    base::Status result = runReadWritePipeline(ctx, repo, state, &src, &runner);
    // Needed when the pipeline ends by itself, for example after the metadata has vanished: ctx is
    // still live then, and without this the wait below could block on tasks that see no reason to
    // stop.
    stop_tasks();
    tasks.Wait();
    return result;
  }

  base::Status cleanup(const base::Context& ctx) const {
    // Hooks, port and overlay are detached before the session is stopped, so new requests no
    // longer reach an instance that is giving its passports back.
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
      if (base::Status st = session->Stop(ctx); !st) logger.Warnf("give edit passports back at stop: %v", st.error());
    }
    // Removing the PID file is the one step whose failure is reported as a failed cleanup.
    return removeDaemonPID(wc);
  }
};

// One start of a read-write instance, as its steps.
class readWriteStart {
 public:
  // Keeps references to lifecycle and deps, so the object must not outlive the call that made it.
  // Whatever has to live longer goes into the shared parts or is copied into closures.
  readWriteStart(const base::Context& lifecycle, const RepoRuntime& runtime, std::shared_ptr<client::Client> client,
                 const reposupervisor::Desired& desired, const ReadWriteDependencies& deps)
      : lifecycle_(lifecycle), deps_(deps), parts_(std::make_shared<readWriteParts>()) {
    readWriteParts& p = *parts_;
    p.repo = runtime.config;
    p.state = runtime.state;
    p.client = std::move(client);
    p.wc = p.repo.LocalPath;
    p.key = desired.Key;
    p.coord = deps.reservations;
    p.logger = talk::With("repo:" + p.repo.ID);
    p.stateDir = stateDir(p.wc);
    p.passportsOn = p.repo.EditPassports;
    p.ipc = deps.ipc;
    p.gate = deps.gate;
    p.mutex = deps.mutex;
    meta_ = tavrelDir(p.wc);
  }

  // Runs the steps in the order their inputs need. The instance ID comes before the passports that
  // carry it, the baseline repair before the scanner that reads the manifest, scanner and
  // passports before the commit service that uses both, and recovery before the ports that let
  // others ask for changes.
  base::Result<std::shared_ptr<reposupervisor::Instance>> Run() {
    readWriteParts& p = *parts_;
    TAVREL_TRY(makeMetadataFolders());
    TAVREL_TRY(writeDaemonPID(p.wc));
    // Declared after the PID file is written: a failure before this point has only created
    // folders, which stay. Each later early return runs its destructor.
    startUndo undo{.state = p.state, .wc = p.wc, .logger = p.logger, .key = p.key, .reservations = p.coord};
    undo.pid = true;
    p.instanceID = TAVREL_TRY(loadOrCreateUUID(p.stateDir / "client.uuid"));
    TAVREL_TRY(openPassports(undo));
    TAVREL_TRY(repairBaseline(p.stateDir));
    TAVREL_TRY(openScanner(undo));
    TAVREL_TRY(assembleCommitService());
    recoverAtStart();
    wirePorts(undo);
    // Both closures share the parts, which therefore outlive this object. They see them as const,
    // so the pointers set during the start no longer change while the instance runs.
    std::shared_ptr<const readWriteParts> parts = parts_;
    std::shared_ptr<reposupervisor::ManagedInstance> inst = TAVREL_TRY(reposupervisor::StartManaged(
        lifecycle_, [parts](const base::Context& c) { return parts->run(c); },
        [parts](const base::Context& c) { return parts->cleanup(c); }));
    undo.armed = false;
    return std::shared_ptr<reposupervisor::Instance>(std::move(inst));
  }

 private:
  base::Status makeMetadataFolders() const {
    for (const fs::path& folder : kMetadataFolders) {
      const fs::path dir = meta_ / folder;
      // Folder names may have two levels, such as locks/global. One failure ends the start, since
      // later steps write below these folders.
      if (auto st = base::MakeDirs(dir, 0755); !st) {
        return base::Fail(base::Errorf("init directory %s: %w", dir.string(), st.error()));
      }
    }
    // Its dot hides .tavrel from most views; inside a virtual folder the
    // file manager goes by the attribute word. The starter gives the folder
    // its icon once the instance runs.
    if (deps_.hideMetadataFolder) {
      // Only a matter of display, so a failure is logged and the start goes on.
      if (base::Status hidden = deps_.hideMetadataFolder(meta_); !hidden) {
        parts_->logger.Warnf("hide .tavrel directory: %v", hidden.error());
      }
    }
    return base::Ok();
  }

  base::Status openPassports(startUndo& undo) {
    readWriteParts& p = *parts_;
    const fs::path store = meta_ / "passports" / "passports.json";
    if (!p.passportsOn) {
      // Switching passports off is refused while the store may still hold unfinished work; the
      // issues shown in the state are cleared only after that check has passed.
      TAVREL_TRY(checkSettled(deps_, store));
      p.state->SetPassportIssues({});
      return base::Ok();
    }
    // Passports are required by the settings, so the start fails here instead of running without
    // them.
    if (!deps_.openPassports) return base::Fail(fault("passport.replacement_unavailable"));
    PassportOpenRequest req;
    req.repo = p.repo;
    req.client = p.client;
    req.instanceID = p.instanceID;
    req.store = store;
    req.errors = errmap::NewSink(repoErrorWriter{meta_ / "logs" / "errors.jsonl"}.Lines(), "passport:" + p.repo.ID);
    req.state = p.state;
    p.passports = TAVREL_TRY(deps_.openPassports(req));
    // Given to undo as soon as the manager runs, so that a failure in any later step stops it and
    // releases its passports.
    undo.session = TAVREL_TRY(passportSession::Start(lifecycle_, p.passports));
    p.session = undo.session;
    return base::Ok();
  }

  base::Status openScanner(startUndo& undo) {
    readWriteParts& p = *parts_;
    // Kept as a member because assembleCommitService needs the latency worked out here;
    // openScanner must therefore run first.
    ws_ = buildWatcherOptions(p.repo, p.stateDir / "manifest.json", p.stateDir / "commit.busy");
    ws_.options.StormChanged = [state = p.state] { state->EmitEvent("activity.changed"); };
    // Pending work means either an unresolved commit or a local mutation that has not finished;
    // one of them is enough.
    ws_.options.PublicationPending = [wc = p.wc] {
      return commit::HasUnresolvedCommit(wc) || commit::HasPendingLocalMutation(wc);
    };
    ws_.options.ReadRecord = [client = p.client, wc = p.wc](const base::Context& ctx) {
      return readWorkingCopyRecord(ctx, *client, wc);
    };
    p.scanner = TAVREL_TRY(watcher::NewScanner(ws_.options));
    undo.scannerHooks = true;
    const std::shared_ptr<watcher::Scanner> scanner = p.scanner;
    // The closures own the scanner through a copied pointer, so a status request can still be
    // answered while the instance is going down.
    p.state->SetWorkingCopySizeFunc([scanner] { return scanner->WorkingCopySize(); });
    p.state->SetChangeStormFunc([scanner] { return toContract(scanner->ChangeStormStatus()); });
    p.state->SetScannerFaultFunc([scanner] { return scanner->Fault(); });
    // Carries the backlog known from the state into the new scanner as one sum. Example: 2 added,
    // 3 modified, 1 with an uncertain rename and none deleted or renamed give 6.
    const cv1::PendingStats pending = p.state->Snapshot().Pending;
    scanner->RestoreStormBacklog(pending.Added + pending.Modified + pending.Deleted + pending.Renamed +
                                 pending.RenameUncertain);
    return base::Ok();
  }

  base::Status assembleCommitService() {
    readWriteParts& p = *parts_;
    commitServiceInputs in;
    in.repo = p.repo;
    in.client = p.client;
    // Optional; without the factory headClient keeps its default value.
    if (deps_.newHeadSVN) in.headClient = deps_.newHeadSVN(p.repo);
    in.rules = buildCommitRules(p.repo, ws_.latency);
    in.gate = deps_.gate;
    in.mutex = deps_.mutex;
    in.instanceID = p.instanceID;
    // An error log that cannot be opened does not stop the start. The sink then stays empty, and
    // the later steps receive a null pointer for it.
    if (auto sink = openRepoErrorSink(meta_ / "logs" / "errors.jsonl", "commit:" + p.repo.ID); sink) {
      in.sink = *sink;
    } else {
      p.logger.Warnf("structured errors disabled: %v", sink.error());
    }
    in.ipc = deps_.ipc;
    in.state = p.state;
    in.passports = p.passports;
    in.activity = deps_.activity;
    in.scanner = p.scanner;
    if (p.repo.Anchor && deps_.anchorMergeRevision) {
      in.anchorMergeRevision = [fn = deps_.anchorMergeRevision, repo = p.repo] { return fn(repo); };
    }
    if (p.coord) {
      // Captures the coordinator and the key by value, because the service keeps the check beyond
      // the life of this object.
      in.checkPublication = [coord = p.coord, key = p.key](const base::Context& ctx) {
        return coord->CheckStorage(ctx, key);
      };
    }
    assembly_ = TAVREL_TRY(buildCommitService(in));
    p.svc = assembly_.service;
    // Kept in the parts because the migration task still needs it after this object is gone.
    p.sink = in.sink;
    p.state->SetRenameUnportableFunc(
        [svc = p.svc, wc = p.wc](const base::Context&, const std::string& path, const std::string& name) {
          return renameRefusal(svc->RenameUnportable(wc, path, name));
        });
    p.svc->BindWorkingCopy(p.repo.ID, p.wc);
    return base::Ok();
  }

  // The update and the editing-policy migration a start runs before anything
  // else writes to the working copy.
  void recoverAtStart() {
    // Returns no status: a failed update does not fail the start. It is remembered in updated_,
    // and the two reconciliation steps are left out.
    readWriteParts& p = *parts_;
    startupUpdateTarget target;
    target.service = p.svc.get();
    target.recovery = assembly_.recovery.get();
    target.repoID = p.repo.ID;
    // Passed as a function, so the storm pause is read when it is asked for and not fixed at this
    // point.
    target.syncHeld = [scanner = p.scanner] { return scanner->ChangeStormPaused(); };
    target.anchor = p.repo.Anchor;
    const base::Context& lifecycle = lifecycle_;
    updated_ =
        recoverReadWriteWorkingCopy(lifecycle, *p.client, p.wc, target, p.sink.get(), p.logger,
                                    {[svc = p.svc, &lifecycle, id = p.repo.ID, wc = p.wc](const std::string& out) {
                                      svc->RecordUpdate(lifecycle, id, wc, out);
                                    }});
    if (updated_) p.svc->ReconcileStandingConflicts(lifecycle, p.wc);
    // The first attempt runs here, outside any guard: nothing else writes to
    // the working copy yet.
    bool deferred = true;
    // A pending local mutation or a paused change storm puts the migration off without trying it.
    // Otherwise its own answer counts: true means it still has to wait, false that nothing is left
    // for the background task.
    if (!commit::HasPendingLocalMutation(p.wc) && !p.scanner->ChangeStormPaused()) {
      deferred = applyEditingPolicyMigration(lifecycle, p.repo, *p.client, p.wc, p.stateDir, p.instanceID,
                                             p.passportsOn, p.sink.get(), p.logger);
    }
    if (deferred) {
      // The pointer doubles as a flag: run starts the migration task only when it is set. A
      // published batch signals it, which gives the waiting task a reason to try again.
      p.wake = std::make_shared<base::WakeOne>();
      assembly_.setOnBatchPublished([wake = p.wake] { wake->Signal(); });
    }
    if (updated_) p.svc->ReconcileOwnedAccess(lifecycle, p.wc);
  }

  void wirePorts(startUndo& undo) {
    readWriteParts& p = *parts_;
    if (p.coord) {
      // Attached before the port is installed, so the coordinator already knows this working copy
      // when the first operation arrives through the port.
      p.coord->AttachLocal(p.key, p.client, p.wc, p.passports);
      undo.overlay = true;
    }
    // Copies the coordinator and the server ID instead of capturing this, as the port calls it
    // long after the start object is gone.
    auto refresh = [coord = p.coord, server_id = p.key.ServerID] {
      if (coord) coord->RequestRefresh(server_id, true);
    };
    // Raised before the port is set, so that undo clears both the port and the reservation listing
    // if StartManaged fails.
    undo.port = true;
    p.state->SetWorkingCopyPort(
        std::make_shared<readWritePort>(repoLockFuncs(*p.state, p.client, p.wc, p.passports, refresh), p.svc, p.wc,
                                        refresh, deps_.canonicalRebuild, p.repo, p.client));
    p.logger.Infof("reservation/lock listing wired (read-write)");
    p.state->SetSparse(p.repo.Sparse);
    if (deps_.canonicalRebuild) {
      // Installed under the same condition that gives the port its rebuild function, so a rebuild
      // the service accepts is one the port can carry out.
      CanonicalRecoveryHooks hooks =
          MakeCanonicalRecoveryHooks(p.repo, p.client, std::make_shared<CanonicalPlanSlot>());
      p.svc->SetCanonicalRecoveryHooks(hooks.plan, hooks.accept);
    }
  }

  const base::Context& lifecycle_;
  const ReadWriteDependencies& deps_;
  std::shared_ptr<readWriteParts> parts_;
  fs::path meta_;
  watcherSettings ws_;
  commitAssembly assembly_;
  bool updated_ = false;
};

}  // namespace

}  // namespace tavrel::repoinstances::detail

namespace tavrel::repoinstances {

base::Result<std::shared_ptr<reposupervisor::Instance>> StartReadWrite(const base::Context& lifecycle,
                                                                       const RepoRuntime& runtime,
                                                                       std::shared_ptr<client::Client> client,
                                                                       const reposupervisor::Desired& desired,
                                                                       const ReadWriteDependencies& deps) {
  // Checked before the start object exists, since its steps use the state without testing it
  // again.
  if (!runtime.state) return base::Fail("read-write repository state is required");
  return detail::readWriteStart(lifecycle, runtime, std::move(client), desired, deps).Run();
}

}  // namespace tavrel::repoinstances
