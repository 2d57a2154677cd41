#include "pkg/repoinstances/rw_settings.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/duration.hpp"
#include "pkg/cloudfiles/cloudfiles.hpp"
#include "pkg/commit/attempt.hpp"
#include "pkg/commit/recovery_host.hpp"
#include "pkg/commit/transaction.hpp"
#include "pkg/config/regex.hpp"
#include "pkg/config/test_settings.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/nativesvn/selection.hpp"
#include "pkg/repoinstances/status.hpp"
#include "pkg/talk/logger.hpp"

namespace tavrel::repoinstances::detail {

namespace {

using namespace std::chrono_literals;

constexpr int kDefaultBatchFiles = 100;
constexpr int64_t kMiB = 1 << 20;

// Megabytes of the configuration as bytes, truncated toward zero.
int64_t mebibytes(double mib) { return static_cast<int64_t>(mib * static_cast<double>(kMiB)); }

// The scanner's side of the publication service.
class scannerLink final : public commit::ScannerLink {
 public:
  explicit scannerLink(std::shared_ptr<watcher::Scanner> s) : s_(std::move(s)) {}

  bool SyncHeld() override { return s_->ChangeStormPaused(); }
  bool EventAcknowledged(const watcher::Event& e) override { return s_->EventAcknowledged(e); }
  void OnEventsAccepted(int n) override { s_->AcceptStormEvents(n); }
  bool KnowsPath(const std::string& rel) override { return s_->Knows(rel); }
  base::Result<watcher::PublicationSnapshot> CapturePublication(const std::vector<std::string>& paths) override {
    return s_->CapturePublication(paths);
  }
  std::unique_ptr<watcher::AcknowledgementDraft> DraftAcknowledgement(
      const watcher::PublicationSnapshot& snapshot) override {
    return s_->DraftAcknowledgement(snapshot);
  }
  base::Status AcknowledgePublication(const watcher::PublicationSnapshot* snapshot,
                                      watcher::AcknowledgementDraft* draft) override {
    return s_->AcknowledgePublication(snapshot, draft);
  }
  base::Status FenceTreeMove(const base::Context& ctx, const std::string& source, const std::string& destination,
                             const std::function<base::Status(const watcher::TreeMoveSnapshot&)>& operation) override {
    return s_->WithTreeMove(ctx, source, destination, operation);
  }
  base::Status RecoverTreeMove(const base::Context& ctx, const watcher::TreeMoveSnapshot& snapshot,
                               const std::function<base::Status()>& operation) override {
    return s_->WithTreeMoveRecovery(ctx, snapshot, operation);
  }
  base::Status FenceFileDelete(
      const base::Context& ctx, const std::string& source,
      const std::function<base::Status(const watcher::FileDeleteSnapshot&)>& operation) override {
    return s_->WithFileDeletePreparation(ctx, source, operation);
  }
  base::Status RecoverFileDelete(const base::Context& ctx, const watcher::FileDeleteSnapshot& snapshot,
                                 const std::function<base::Status()>& operation) override {
    return s_->WithFileDeleteRecovery(ctx, snapshot, operation);
  }
  base::Status FenceFileRelease(const base::Context& ctx, const std::string& path,
                                const std::function<base::Status()>& operation) override {
    return s_->WithCleanFileMutation(ctx, path, operation);
  }

 private:
  std::shared_ptr<watcher::Scanner> s_;
};

// The status observer of the live record, plus what the read-write pipeline
// adds: the restored backlog for the scanner's storm detector, the
// passports' bookkeeping, the contract events of the server, and the
// batch-published hook the editing-policy migration waits on.
class readWriteObserver final : public repoStatusObserver {
 public:
  readWriteObserver(std::shared_ptr<ipcserver::RepoState> state, std::shared_ptr<watcher::Scanner> scanner,
                    std::shared_ptr<PassportManager> passports, ipcserver::Server* ipc, std::string repo_id)
      : repoStatusObserver(std::move(state)),
        scanner_(std::move(scanner)),
        passports_(std::move(passports)),
        ipc_(ipc),
        repoID_(std::move(repo_id)) {}

  void OnQueueRestored(int staged) override {
    if (scanner_) scanner_->RestoreStormBacklog(staged);
  }
  void OnPathActivity(const std::string& path) override {
    if (passports_) passports_->Touch(path);
  }
  void OnPathsPublished(const std::vector<std::string>& abs_paths) override {
    if (passports_) passports_->MarkPublished(abs_paths);
  }
  void OnPathsRemoved(const std::vector<std::string>& abs_paths) override {
    if (passports_) passports_->ForgetRemoved(abs_paths);
  }
  void OnBatchPublished() override {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      fn = onBatch_;
    }
    if (fn) fn();
  }
  // The server numbers the event and offers it to its subscribers; without a
  // server there is no one to tell.
  void Emit(const std::string& type, const base::json::Value& payload) override {
    if (ipc_ == nullptr) return;
    std::optional<base::json::Value> body;
    if (!payload.is_null()) body = payload;
    ipc_->NewRepoEvent(repoID_, type, std::move(body));
  }

  void setOnBatchPublished(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    onBatch_ = std::move(fn);
  }

 private:
  std::shared_ptr<watcher::Scanner> scanner_;
  std::shared_ptr<PassportManager> passports_;
  ipcserver::Server* ipc_;
  std::string repoID_;
  std::mutex mu_;
  std::function<void()> onBatch_;
};

// The publication gate: the coordinator's storage check before every
// publication, and the owned passports of the paths being published.
class passportGate final : public commit::Passports {
 public:
  passportGate(std::shared_ptr<PassportManager> manager, std::string realm,
               std::function<base::Status(const base::Context&)> check)
      : manager_(std::move(manager)), realm_(std::move(realm)), check_(std::move(check)) {}

  base::Status CheckPublication(const base::Context& ctx) override { return check_ ? check_(ctx) : base::Ok(); }
  base::Result<std::function<void()>> BeginPublish(const base::Context& ctx,
                                                   const std::vector<std::string>& paths) override {
    if (!manager_) return std::function<void()>{};
    // The gate is entered only for paths this realm holds passports for.
    TAVREL_TRY(manager_->AcquireOwned(ctx, paths, realm_));
    return manager_->BeginPublish(ctx, paths);
  }
  base::Status AutoUnlockOwned(const base::Context& ctx, const std::string& wc, const std::string& realm) override {
    if (!manager_) return base::Ok();
    return manager_->AutoUnlockOwned(ctx, wc, realm);
  }

 private:
  std::shared_ptr<PassportManager> manager_;
  std::string realm_;
  std::function<base::Status(const base::Context&)> check_;
};

// The virtual-folder merge of an anchor and its local files: a placeholder
// the Explorer provider gave the local-file identity holds the user's own
// bytes, so it is published as any local file is. The update's integrity
// check is that of an absent delegate.
class anchorMerge final : public commit::Anchors {
 public:
  explicit anchorMerge(std::function<base::Result<int64_t>()> fn) : fn_(std::move(fn)) {}

  bool LocalPlaceholder(const std::string& abs) override { return cloudfiles::LocalState(abs).marker; }
  base::Result<int64_t> AnchorMergeRevision() override { return fn_(); }
  base::Status AnchorIntegrityCheck(const base::Context&, const std::string&, const std::string&) override {
    return base::Ok();
  }

 private:
  std::function<base::Result<int64_t>()> fn_;
};

}  // namespace

std::optional<std::chrono::nanoseconds> publicationLatencySetting(const char* value, const talk::Logger& log) {
  return config::TestDurationSetting(kPublicationLatencyEnv, value, 1ms, kPublicationLatency, log);
}

std::optional<std::chrono::nanoseconds> commitIntervalSetting(const char* value, const talk::Logger& log) {
  return config::TestDurationSetting(kCommitIntervalEnv, value, 1s, kDefaultCommitInterval, log);
}

std::chrono::nanoseconds commitInterval(const config::Repo& repo) {
  if (repo.CommitInterval > std::chrono::nanoseconds::zero()) return repo.CommitInterval;
  return commitIntervalSetting(std::getenv(kCommitIntervalEnv), talk::With("watch:" + repo.ID))
      .value_or(kDefaultCommitInterval);
}

watcherSettings buildWatcherOptions(const config::Repo& repo, const std::filesystem::path& manifest,
                                    const std::filesystem::path& busy_marker) {
  watcherSettings out;
  watcher::Options& o = out.options;
  o.WC = repo.LocalPath;
  o.StatePath = manifest;
  if (repo.WatchInterval > std::chrono::nanoseconds::zero()) {
    o.ScanPeriod = repo.WatchInterval;
  } else {
    o.ScanPeriod = commitInterval(repo) / 2;
  }
  o.BusyPath = busy_marker;
  o.BusyTTL = 600s;
  o.TicketsPoll = 12s;
  o.DeletedDebounce = 300s;
  o.IgnoreRegex = nullptr;
  o.LogScope = "watch:" + repo.ID;
  o.UseMD5 = true;
  o.MD5PerFileCutoff = 0;
  o.MD5BudgetBytes = 0;
  o.MD5BudgetFrac = 0;
  o.ChanSize = 1024;
  o.RequireSVNMetadata = true;
  o.RequireRenameIdentity = !nativesvn::NativeSVNPath().empty();
  o.Anchor = repo.Anchor;
  out.latency = kPublicationLatency;
  if (auto latency = publicationLatencySetting(std::getenv(kPublicationLatencyEnv), talk::With(o.LogScope))) {
    o.DeletedDebounce = *latency;
    out.latency = *latency;
  }
  return out;
}

commit::Rules buildCommitRules(const config::Repo& repo, std::chrono::nanoseconds latency) {
  const auto zero = std::chrono::nanoseconds::zero();
  commit::Rules r;
  const std::chrono::nanoseconds interval = commitInterval(repo);
  r.Window = interval;
  r.MaxBatchFiles = repo.MaxBatchFiles > 0 ? static_cast<int>(repo.MaxBatchFiles) : kDefaultBatchFiles;
  r.MaxBatchBytes = repo.MaxBatchMiB > 0 ? mebibytes(repo.MaxBatchMiB) : 512 * kMiB;
  r.BacklogFlushBytes = repo.BacklogFlushMiB > 0 ? mebibytes(repo.BacklogFlushMiB) : 1024 * kMiB;
  r.ShutdownTimeout = std::min<std::chrono::nanoseconds>(
      repo.ShutdownCommitTimeout > zero ? repo.ShutdownCommitTimeout : std::chrono::nanoseconds(600s),
      kShutdownDrainLimit);
  r.ShoutPatterns = config::MustCompileRegex(repo.ShoutPatterns);
  // With passports every publication needs the file's passport first, so
  // locking ahead of the commit is the passports' business.
  r.LockFirst = repo.LockFirst && !repo.EditPassports;
  r.NeedsLock = repo.EditPassports;
  r.RateLimitShout = repo.RateLimitShout;
  r.NewLatency = latency;
  r.ModifiedQuiet = zero;
  r.ModifiedMaxWait = zero;
  r.RenamedQuiet = zero;
  // A latency shorter than the default comes only from the test setting: no
  // wait before a change is published is then longer than it, so that a
  // changed or renamed file is not held for minutes while a new one is not.
  if (latency < kPublicationLatency) {
    r.ModifiedQuiet = std::min<std::chrono::nanoseconds>(latency, commit::kDefaultModifiedQuiet);
    r.ModifiedMaxWait = std::min<std::chrono::nanoseconds>(latency, commit::kDefaultModifiedMaxWait);
    r.RenamedQuiet = std::min<std::chrono::nanoseconds>(latency, commit::kDefaultRenamedQuiet);
  }
  for (const config::TierSpec& t : repo.CommitTiers) {
    r.SizeTiers.push_back(commit::SizeTier{.MaxBytes = mebibytes(t.MaxMB), .Interval = t.Interval});
  }
  r.PollInterval = repo.PollInterval > zero ? repo.PollInterval : interval;
  return r;
}

base::Result<commitAssembly> buildCommitService(const commitServiceInputs& in) {
  if (!in.state) return base::Fail("read-write repository state is required");
  const config::Repo& repo = in.repo;

  // The recoveries reach the service through the host, which is attached
  // once the service exists: the delegates that hold them are fixed at
  // construction.
  auto host = std::make_shared<commit::ServiceRecoveryHost>();
  auto recovery = std::make_shared<commit::WorkingCopyRecovery>(host, workingCopyRecoveryStatusHook(in.state));
  auto transaction = std::make_shared<commit::CommitTransaction>(
      [recovery](const base::Context& ctx, const std::string& wc) -> base::Result<std::string> {
        // The service calls its recovery delegate with the operation lock held.
        return recovery->RecoverWorkingCopyLocked(ctx, wc);
      });

  commit::Delegates d;
  d.recovery = transaction;
  wireRepoStatus(d, in.state);
  auto observer = std::make_shared<readWriteObserver>(in.state, in.scanner, in.passports, in.ipc, repo.ID);
  d.observer = observer;
  if (in.scanner) d.scanner = std::make_shared<scannerLink>(in.scanner);
  if (in.passports || in.checkPublication) {
    d.passports = std::make_shared<passportGate>(in.passports, repo.RealmID, in.checkPublication);
  }
  if (in.anchorMergeRevision) d.anchors = std::make_shared<anchorMerge>(in.anchorMergeRevision);

  auto svc = std::make_shared<commit::Service>(std::move(d));
  svc->Cli = in.client;
  svc->HeadCli = in.headClient;
  svc->Rules = in.rules;
  svc->HostGate = in.gate;
  svc->RepoMtx = in.mutex;
  svc->Logger = talk::With("commit:" + repo.ID);
  svc->RepoURL = repo.RepoURL;
  svc->RealmID = repo.RealmID;
  svc->OwnerRealmID = repo.OwnerRealmID;
  svc->UUID = in.instanceID;
  svc->ErrSink = in.sink;
  svc->Activity = in.activity;
  svc->RequireSVNMetadata = true;
  svc->Anchor = repo.Anchor;
  if (in.ipc != nullptr) {
    svc->Admission = &in.ipc->OperationAdmission();
    svc->Pause = &in.ipc->SyncPause();
  }
  svc->PerPathOwnership = in.passports != nullptr;
  svc->Attempter = commit::NewPublicationAttempter(*svc);
  svc->setCachePath((tavrelDir(repo.LocalPath) / "commit_cache" / "cache.json").string());

  host->Attach(svc.get());
  transaction->Attach(commit::NewServiceTransactionHost(*svc));
  wireRepoStatus(svc, in.state);

  commitAssembly out;
  out.service = std::move(svc);
  out.recovery = std::move(recovery);
  out.setOnBatchPublished = [observer](std::function<void()> fn) { observer->setOnBatchPublished(std::move(fn)); };
  return out;
}

}  // namespace tavrel::repoinstances::detail
