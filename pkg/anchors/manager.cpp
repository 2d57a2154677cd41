// manager.cpp: the run loop, the reconcile of the served anchors and the
// task that keeps one anchor connected.
#include "pkg/anchors/manager.hpp"

#include <algorithm>
#include <cstdlib>

#include "pkg/base/duration.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/scope_exit.hpp"
#include "pkg/base/ticker.hpp"
#include "pkg/cloudfiles/cloudfiles.hpp"
#include "pkg/config/test_settings.hpp"
#include "pkg/downloadguard/guard.hpp"
#include "pkg/fetchtrace/fetchtrace.hpp"
#include "pkg/ipcserver/repo_state.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/provisioner/local_intent.hpp"
#include "pkg/runtime/lifetime.hpp"

namespace tavrel::anchors {

namespace {

using namespace std::chrono_literals;
namespace ab = anchorbridge;

constexpr base::Clock::Duration kDefaultPeriod = 3s;

ab::AnchorKey KeyOf(const localrepo::Record& r) { return {r.ServerID, r.RepoID}; }

ab::anchorRuntimePhases::Publisher PublisherOf(ipcserver::Server* contract) {
  if (contract == nullptr) return {};
  return [contract](const ab::AnchorKey& anchor, ab::RuntimeSource source) {
    if (auto state = contract->RepoState(anchor.server_id, anchor.repository_id)) {
      state->SetAnchorRuntimeSource(std::move(source));
    }
  };
}

ab::anchorRuntimePhases::Notifier NotifierOf(ipcserver::Server* contract) {
  if (contract == nullptr) return {};
  return [contract](const std::string& repo_id) { contract->NewRepoEvent(repo_id, "repo.state_changed"); };
}

}  // namespace

void applyAdoptPauseSetting(managerOptions& options, const char* value) {
  const std::optional<std::chrono::nanoseconds> pause =
      config::TestDurationSetting(kAdoptPauseEnv, value, std::chrono::milliseconds(1), kAdoptPause, options.log);
  if (!pause) return;
  options.adoptPause = std::chrono::duration_cast<base::Clock::Duration>(*pause);
  options.heldOpenPause = options.adoptPause * (kHeldOpenPause / kAdoptPause);
}

std::string anchorKey(const localrepo::Record& r) { return ab::anchorRuntimePhases::KeyOf(KeyOf(r)); }

anchorManager::anchorManager(managerOptions options, anchorPorts ports)
    : opts_(std::move(options)),
      ports_(std::move(ports)),
      phases_(PublisherOf(opts_.contract), NotifierOf(opts_.contract), opts_.clock) {
  if (!opts_.clock) opts_.clock = base::Clock::Real();
  integrity_ = std::make_unique<anchorintegrity::anchorIntegrity>(anchorintegrity::integrityPorts{
      .call = [this](const base::Context& c, const std::string& stdin_text,
                     const std::vector<std::string>& args) { return call(c, stdin_text, args); },
      .fetchAuthority = [this](const localrepo::Record& rec) { return fetchAuthority(rec); },
      .materializeCached =
          [this](const base::Context& c, const std::string& identity, int64_t revision, int64_t size,
                 fetchcache::anchorFetchCache* cache,
                 const localrepo::Record& rec) { return materializeCached(c, identity, revision, size, cache, rec); },
  });
}

anchorManager::~anchorManager() = default;

base::Clock::Duration anchorManager::period() const {
  return opts_.reconcileEvery > base::Clock::Duration::zero() ? opts_.reconcileEvery : kDefaultPeriod;
}

bool anchorManager::served(const localrepo::Record& r) const {
  return ports_.virtualEnabled && ports_.virtualEnabled(r.ServerID) && r.Anchor &&
         r.State == localrepo::kStateAttached && std::filesystem::path(r.LocalPath).is_absolute();
}

std::optional<anchorConnection> anchorManager::connection(const std::string& server_id,
                                                          const std::string& repo_id) const {
  std::lock_guard lock(mu_);
  auto it = running_.find(ab::anchorRuntimePhases::KeyOf({server_id, repo_id}));
  if (it == running_.end()) return std::nullopt;
  return it->second;
}

// ---- the run loop ----

std::shared_ptr<ab::fetchTraceSession> anchorManager::openFetchTrace(const std::string& folder,
                                                                     const std::string& repo_id) {
  std::shared_ptr<fetchtrace::anchorFetchTrace> trace = fetchDiagnostics_.load();
  if (!trace) return nullptr;
  return trace->connection(folder, repo_id);
}

void anchorManager::run(const base::Context& ctx) {
  // The trace ends with the loop, after the anchor tasks whose records it
  // takes (their last ones come after ctx has ended); its writer is not
  // waited for here.
  auto [trace_ctx, stop_trace] = base::Context::WithCancel(base::Context::Background(opts_.clock));
  base::ScopeExit stop([&] { stop_trace(); });
  if (fetchtrace::fetchTraceEnabled(std::getenv(std::string(fetchtrace::kTraceVariable).c_str())) &&
      opts_.profiles.is_absolute()) {
    fetchtrace::traceOptions options;
    options.daemonVersion = opts_.daemonVersion;
    fetchDiagnostics_.store(fetchtrace::anchorFetchTrace::newAnchorFetchTrace(
        trace_ctx, opts_.profiles.parent_path() / std::string(fetchtrace::kTraceFolder),
        [log = opts_.log](const base::Error& err) { log.Warnf("CFAPI fetch trace stopped: %v", err); },
        std::move(options)));
  }
  base::Ticker ticker(opts_.clock, period());
  for (;;) {
    reconcile(ctx);
    if (ports_.reconcileShellQueue) ports_.reconcileShellQueue(ctx);
    if (ports_.reconcileShellRoots) ports_.reconcileShellRoots(ctx);
    if (ports_.tickReleaseQueue) ports_.tickReleaseQueue(ctx);
    const base::Signal wake = wake_.Ready();
    auto fired = base::Wait(ctx, {&wake, &ticker.Fired()});
    if (!fired) break;
    if (*fired == 0) wake_.Take();
    if (*fired == 1) ticker.Take();
  }
  ticker.Stop();
  // The anchor tasks end with the loop's context; none may outlive the
  // manager that they call back into.
  std::vector<base::Signal> pending;
  {
    std::lock_guard lock(mu_);
    for (auto& [key, entry] : running_) {
      entry.cancel();
      pending.push_back(entry.done);
    }
  }
  for (const base::Signal& done : pending) done.WaitForever();
  if (ports_.waitReleaseQueue) ports_.waitReleaseQueue();
  std::lock_guard lock(mu_);
  running_.clear();
}

void anchorManager::reconcile(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  std::map<std::string, localrepo::Record> wanted;
  if (opts_.lifecycle) {
    for (localrepo::Record& r : opts_.lifecycle->List()) {
      if (served(r)) wanted.emplace(anchorKey(r), std::move(r));
    }
  }
  for (auto it = running_.begin(); it != running_.end();) {
    anchorConnection& entry = it->second;
    if (entry.done.Fired()) {
      it = running_.erase(it);
      continue;
    }
    auto want = wanted.find(it->first);
    if (want == wanted.end() || entry.ctx.IsDone() || entry.root != want->second.LocalPath) {
      entry.cancel();
      if (entry.done.Fired()) {
        it = running_.erase(it);
        continue;
      }
    }
    ++it;
  }
  for (const auto& [key, record] : wanted) {
    phases_.publishRuntime(KeyOf(record));
    if (running_.contains(key)) continue;
    auto [task_ctx, cancel] = base::Context::WithCancel(ctx);
    anchorConnection entry;
    entry.root = record.LocalPath;
    entry.cancel = cancel;
    entry.ctx = task_ctx;
    running_.emplace(key, entry);
    runtime::Go(task_ctx, "the anchor " + record.ServerID + "/" + record.RepoID,
                [this, task_ctx, record, done = entry.done] {
                  base::ScopeExit fire([&] { done.Fire(); });
                  keep(task_ctx, record);
                });
  }
}

// ---- keeping one anchor ----

base::Result<startedProvider> anchorManager::startProvider(const base::Context& ctx, const localrepo::Record& record) {
  if (ports_.startProvider) return ports_.startProvider(ctx, record);
  startedProvider started;
  started.streams = TAVREL_TRY(
      ab::startAnchorHelper(ctx, opts_.helper, record.LocalPath, openFetchTrace(record.LocalPath, record.RepoID)));
  started.stopRequested = [] { return false; };
  return started;
}

void anchorManager::keep(const base::Context& ctx, const localrepo::Record& record) {
  const talk::Logger log = talk::With("anchor:" + record.ServerID + "/" + record.RepoID);
  const ab::AnchorKey key = KeyOf(record);
  base::ScopeExit clear([&] { phases_.clearRuntime(key); });
  // A folder that cannot be served fails the same way until someone acts:
  // tried at a growing pause, and its failure logged when it first appears
  // or changes, so that it neither keeps the helper busy nor fills the log.
  base::Clock::Duration pause = opts_.retryAfter;
  std::string logged;
  publishDamage(record);
  bool blocked = false;
  while (!ctx.IsDone()) {
    phases_.setRuntime(ab::kPhasePreparing, "", key);
    // Damaged entries fail every preparation the same way until an
    // administrator removes them: looked for, not tried.
    if (blocked && inspectDamage(record) > 0) {
      if (!ctx.Sleep(opts_.damagedEvery)) break;
      continue;
    }
    const attemptEnd end = attempt(ctx, record, log);
    blocked = end.blocked;
    if (ctx.IsDone()) break;
    if (end.connected) {
      pause = opts_.retryAfter;
      logged.clear();
    }
    if (!end.failure.empty()) {
      phases_.setRuntime(ab::kPhaseFailed, end.failure, key);
      if (end.line != logged) {
        log.Warnf("%s", end.line);
        logged = end.line;
      } else {
        log.Debugf("%s (again; next attempt in %s)", end.line, base::FormatDuration(pause));
      }
    }
    if (!ctx.Sleep(pause)) break;
    if (!end.connected) pause = std::min(pause * 2, opts_.retryLimit);
  }
}

anchorManager::attemptEnd anchorManager::attempt(const base::Context& ctx, const localrepo::Record& record,
                                                 const talk::Logger& log) {
  if (ports_.prepare) {
    // The daemon's own update of a folder just attached may still run when
    // the folder is first kept, above all on a busy machine. It ends within
    // moments: the preparation waits for it rather than failing at once and
    // showing the folder as not working until the next attempt. Any other
    // pending operation is the preparation's own refusal, as before.
    if (base::Status waited = awaitRunningRecovery(ctx, record.LocalPath, kRunningRecoveryWait); !waited) {
      log.Debugf("prepare %s: %v", record.LocalPath, waited.error());
    }
    if (base::Status prepared = ports_.prepare(ctx, record); !prepared) {
      return {.failure = prepared.error().Message(),
              .line = base::Sprintf("prepare %s: %v", record.LocalPath, prepared.error()),
              .blocked = inspectDamage(record) > 0};
    }
  }
  auto started = startProvider(ctx, record);
  if (!started) {
    return {.failure = started.error().Message(),
            .line = base::Sprintf("connect %s: %v", record.LocalPath, started.error())};
  }
  return session(ctx, record, *started, log);
}

anchorManager::attemptEnd anchorManager::session(const base::Context& ctx, const localrepo::Record& record,
                                                 startedProvider& started, const talk::Logger& log) {
  const ab::AnchorKey key = KeyOf(record);
  phases_.setRuntime(ab::kPhaseConnecting, "", key);
  auto bridge = std::make_shared<ab::anchorBridge>();
  bridge->root = record.LocalPath;
  bridge->log = log;
  bridge->retainLocal = ports_.virtualEnabled && ports_.virtualEnabled(record.ServerID);
  // One cache per connection: what it pins ends with the session.
  auto cache = std::make_shared<fetchcache::anchorFetchCache>(opts_.clock);
  base::ScopeExit close_cache([&] { cache->close(); });
  // A fresh guard per connection: counts, refusals and blocks end with it.
  bridge->guard =
      std::make_shared<downloadguard::anchorGuard>(downloadguard::kAnchorGuardLimit, downloadguard::kAnchorGuardWindow,
                                                   log, downloadguard::guardOptions{.clock = opts_.clock});
  if (ipcserver::Server* contract = opts_.contract) {
    bridge->guard->changed = [contract, repo_id = record.RepoID] {
      contract->NewRepoEvent(repo_id, "repo.state_changed");
    };
  }
  bridge->port = sessionPort(ctx, record, cache, bridge, started.streams, log);
  base::Status ended = bridge->serve(ctx, started.streams);
  attemptEnd end;
  {
    std::lock_guard lock(mu_);
    auto it = running_.find(anchorKey(record));
    // The connection recorded itself here once its helper reported it.
    if (it != running_.end() && it->second.bridge == bridge) {
      end.connected = true;
      it->second.bridge.reset();
      it->second.providerCtx.reset();
      it->second.repoURL.clear();
    }
  }
  if (started.stopRequested && started.stopRequested()) {
    // Drained for the shell's turn: no failure, the next attempt comes at
    // the first pause.
    phases_.setRuntime(ab::kPhasePreparing, "", key);
    end.connected = true;
    return end;
  }
  if (ctx.IsDone()) return end;
  end.failure = ended ? std::string("Explorer provider stopped") : ended.error().Message();
  end.line = base::Sprintf("anchor at %s went offline: %s", record.LocalPath, end.failure);
  return end;
}

void anchorManager::onConnected(const base::Context& session, const base::Context& task,
                                const localrepo::Record& record, const std::shared_ptr<ab::anchorBridge>& bridge,
                                ab::anchorHelperStreams& streams, const talk::Logger& log) {
  const ab::AnchorKey key = KeyOf(record);
  if (opts_.contract != nullptr && bridge && bridge->guard) {
    if (auto state = opts_.contract->RepoState(record.ServerID, record.RepoID)) {
      // Held weakly and asked only while this session lives: the blocks of
      // an ended session can no longer be decided.
      state->SetAnchorBlocksSource([session, weak = std::weak_ptr<downloadguard::anchorGuard>(bridge->guard)] {
        std::shared_ptr<downloadguard::anchorGuard> guard = weak.lock();
        if (!guard || session.IsDone()) return std::vector<contract::v1::AnchorDownloadBlock>{};
        return guard->pending();
      });
    }
  }
  {
    // Recorded before the phase says ready: whoever sees the anchor ready
    // finds its connection.
    std::lock_guard lock(mu_);
    auto it = running_.find(anchorKey(record));
    if (it != running_.end() && it->second.ctx.Done().SameAs(task.Done())) {
      it->second.bridge = bridge;
      it->second.providerCtx = session;
      it->second.repoURL = record.RepoURL;
    }
  }
  // The repository's start hides .tavrel, but only a served root holds the
  // attribute word: a folder that became a virtual folder after its start
  // gets it here.
  const std::string metadata = (std::filesystem::path(record.LocalPath) / ".tavrel").string();
  if (base::Status hidden = cloudfiles::HideFolder(platform(), metadata); !hidden) {
    log.Warnf("hide .tavrel directory: %v", hidden.error());
  }
  phases_.setRuntime(ab::kPhaseReady, "", key);
  log.Infof("anchor connected at %s", record.LocalPath);
  publishDamage(record);
  if (bridge) {
    bridge->startWork([this, session, record] {
      watchAnchorDamage(session, opts_.damagedEvery, opts_.healthyEvery,
                        [this, &record] { return inspectDamage(record); });
    });
  }
  if (bridge) {
    bridge->startWork([this, session, record, bridge] { recoverAnchorRelease(session, bridge, record); });
  }
  if (ports_.watchProvider && bridge) {
    const std::string root = record.LocalPath;
    bridge->startWork([this, session, root, key, &streams, log] {
      providerStatus status = [this, root](const base::Context& c) { return call(c, "", {"info", "--root", root}); };
      ports_.watchProvider(session, std::move(status), [this, root, key, &streams, log] {
        phases_.setRuntime(ab::kPhaseFailed, "Windows provider connection lost", key);
        log.Warnf("anchor at %s lost its cloud-files helper connection - reconnecting", root);
        if (streams.abort) streams.abort();
      });
    });
  }
}

// ---- download consent ----

base::Status anchorManager::consent(const base::Context& ctx, const std::string& server_id, const std::string& repo_id,
                                    const std::string& block_id, bool allow) {
  if (!opts_.localIntent) return base::Fail(std::string(kErrAnchorLifecycleUnavailable));
  // Polled within the caller's budget, never waited for without limit: a
  // detach may hold this lock for minutes, and a consent that outlives its
  // command would decide a block nobody waits for any more.
  std::optional<provisioner::LocalIntentRelease> held;
  for (;;) {
    TAVREL_TRY(ctx.Err());
    held = opts_.localIntent->TryEnter();
    if (held) break;
    TAVREL_TRY(ctx.Sleep(provisioner::kLocalIntentPoll));
  }
  TAVREL_TRY(ctx.Err());
  const std::vector<localrepo::Record> records =
      opts_.lifecycle ? opts_.lifecycle->List() : std::vector<localrepo::Record>{};
  for (const localrepo::Record& r : records) {
    if (r.ServerID != server_id || r.RepoID != repo_id || !r.Anchor || r.State != localrepo::kStateAttached) {
      continue;
    }
    std::shared_ptr<downloadguard::anchorGuard> guard;
    {
      std::lock_guard lock(mu_);
      auto it = running_.find(anchorKey(r));
      if (it != running_.end()) {
        const anchorConnection& c = it->second;
        if (!c.ctx.IsDone() && c.providerCtx && !c.providerCtx->IsDone() && c.repoURL == r.RepoURL && c.bridge &&
            c.bridge->root == r.LocalPath) {
          guard = c.bridge->guard;
        }
      }
    }
    if (!guard) return base::Fail(std::string(kErrAttachmentChanged));
    return guard->decide(block_id, allow);
  }
  return base::Fail(std::string(kErrAttachmentChanged));
}

// ---- without a usable helper ----

void anchorManager::runUnavailable(const base::Context& ctx, const std::string& detail) {
  do {
    if (!opts_.lifecycle) return;
    for (const localrepo::Record& r : opts_.lifecycle->List()) {
      if (r.Anchor && r.State == localrepo::kStateAttached) phases_.setRuntime(ab::kPhaseFailed, detail, KeyOf(r));
    }
  } while (ctx.Sleep(opts_.retryAfter));
}

}  // namespace tavrel::anchors
