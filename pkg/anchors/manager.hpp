// manager.hpp: the owner of every Explorer anchor of the daemon. It decides
// which lifecycle records are anchors to serve now, keeps one connected
// cloud-files helper per served anchor (restarting it after a failure),
// shows each anchor's runtime phase in its repository's status, and offers
// the one-shot helper verbs, the check of a folder that is to become an
// anchor, and the detach that ends an anchor's service.
//
// What belongs to the parts around it (the folder's preparation and seed,
// the shell's registration turn before a provider starts, the virtual-folder
// preference, the provider watch) comes in as the ports below, so that each
// keeps one owner.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/winlayer/placeholder_state.hpp"
#include "pkg/anchorbridge/bridge.hpp"
#include "pkg/anchorbridge/runtime_phase.hpp"
#include "pkg/anchorbridge/verbs.hpp"
#include "pkg/anchordelete/coordinator.hpp"
#include "pkg/anchorintegrity/integrity.hpp"
#include "pkg/anchorrelease/release.hpp"
#include "pkg/anchors/local_states.hpp"
#include "pkg/anchors/observation.hpp"
#include "pkg/anchortree/identity.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/signal.hpp"
#include "pkg/contract/v1/records.hpp"
#include "pkg/fetchcache/fetch_cache.hpp"
#include "pkg/localrepo/localrepo.hpp"
#include "pkg/provisioner/local_intent.hpp"
#include "pkg/talk/logger.hpp"

namespace tavrel::ipcserver {
class Server;
class RepoState;
}  // namespace tavrel::ipcserver
namespace tavrel::client {
class Client;
struct ProjectionRemoval;
}  // namespace tavrel::client
namespace tavrel::activity {
class Journal;
}

namespace tavrel::winlayer::cloudfiles {
class Platform;
}

namespace tavrel::provisioner {
class LocalIntentLock;
class LocalIntentRelease;
}  // namespace tavrel::provisioner
namespace tavrel::config {
struct Repo;
}
namespace tavrel::fetchtrace {
class anchorFetchTrace;
}

namespace tavrel::anchors {

// A provider started after its shell turn: its streams, and whether the
// shell's queue asked it to stop (a stop that is not a failure).
struct startedProvider {
  anchorbridge::anchorHelperStreams streams;
  std::function<bool()> stopRequested;
};

// The status check and the lost action of one connected session's provider
// watch.
using providerStatus = std::function<base::Result<anchorbridge::cfapiAnswer>(const base::Context&)>;

struct anchorPorts {
  // Brings the anchor folder into a servable state before every connection.
  std::function<base::Status(const base::Context&, const localrepo::Record&)> prepare;
  // Waits the anchor's shell turn and starts its provider; absent: the
  // helper is started at once.
  std::function<base::Result<startedProvider>(const base::Context&, const localrepo::Record&)> startProvider;
  // Once per turn of the run loop: the queued shell registrations of every
  // anchor, then the shell's own registrations against the anchors.
  std::function<void(const base::Context&)> reconcileShellQueue;
  std::function<void(const base::Context&)> reconcileShellRoots;
  // Watches a connected session's provider until the context ends or it
  // calls lost once.
  std::function<void(const base::Context&, providerStatus, std::function<void()> lost)> watchProvider;
  // The virtual-folder preference of a server; absent: every server off.
  std::function<bool(const std::string& server_id)> virtualEnabled;
  // The registration evidence of a one-shot verb: prepares the options of
  // the run (environment, where standard error goes) and takes what it
  // wrote after the run; absent: no evidence.
  std::function<std::function<void()>(const std::vector<std::string>& args, anchorbridge::verbOptions& options)>
      traceVerb;
  // The Subversion client of a server, for the reads of anchor files.
  std::function<base::Result<std::shared_ptr<client::Client>>(const std::string& server_id)> svn;
  // The recent-activity journal, and the event of its change for a
  // repository; absent: downloads are not recorded.
  std::shared_ptr<activity::Journal> journal;
  std::function<void(const std::string& repo_id)> activityChanged;
  // The entries of an anchor folder whose cloud metadata cannot be read,
  // relative to the folder and sorted; absent: no inspection.
  std::function<base::Result<std::vector<std::string>>(const std::string& folder)> scanDamage;
  // Once per turn of the run loop: the next queued folder release started
  // in the background unless one runs; and the wait for it once the loop
  // ends.
  std::function<void(const base::Context&)> tickReleaseQueue;
  std::function<void()> waitReleaseQueue;
};

// The fetch folders of anchor reads ("tavrel-anchor-*" in the temporary
// folder): each is removed 30 minutes after its file was read, and whatever
// is left when the owner goes.
class fetchFolders {
 public:
  explicit fetchFolders(std::shared_ptr<base::Clock> clock)
      : clock_(std::move(clock)), state_(std::make_shared<state>()) {}
  fetchFolders(const fetchFolders&) = delete;
  fetchFolders& operator=(const fetchFolders&) = delete;
  ~fetchFolders();
  void removeAfter(std::filesystem::path folder, base::Clock::Duration after);

 private:
  // Shared with the timers, so that one firing while the owner goes finds
  // its state still there.
  struct state {
    std::mutex mu;
    uint64_t next = 0;
    std::map<uint64_t, std::pair<std::filesystem::path, base::Timer>> pending;
  };
  std::shared_ptr<base::Clock> clock_;
  std::shared_ptr<state> state_;
};

// Files a folder download read from the server together, ahead of their
// placeholders' own fetches: by repository URL, path and revision, the
// staged file and its byte count. One lock, taken last and never held
// while anything else runs.
class stagedFetches {
 public:
  struct key {
    std::string url;
    std::string path;
    int64_t revision = 0;
    friend auto operator<=>(const key&, const key&) = default;
  };
  struct file {
    std::string path;
    int64_t bytes = 0;
  };
  void add(const key& k, file f);
  void drop(const key& k);
  std::optional<file> find(const key& k) const;

 private:
  mutable std::mutex mu_;
  std::map<key, file> files_;
};

// The files a folder download proves and adopts itself, by anchor root
// and path, so that the session and the local states leave them alone;
// and the files it did prove and adopt, by the identity they were proven
// with, until the local states have looked at them once. One lock, taken
// last.
class batchAdoptions {
 public:
  void claim(const std::string& root, const std::vector<std::string>& paths);
  void release(const std::string& root, const std::vector<std::string>& paths);
  bool claimed(const std::string& root, const std::string& path) const;
  void adopted(const std::string& root, const std::string& path, const std::string& identity);
  // Whether path was adopted with identity; a note of another identity
  // goes.
  bool adoptedAs(const std::string& root, const std::string& path, const std::string& identity);
  // The notes of paths whose status the local states have read.
  void dropAdopted(const std::string& root, const std::vector<std::string>& paths);
  // Every note of root, once nothing looks at them any more.
  void forget(const std::string& root);

 private:
  mutable std::mutex mu_;
  std::multiset<std::pair<std::string, std::string>> paths_;
  std::map<std::pair<std::string, std::string>, std::string> adopted_;
};

// A downloaded file whose wait for the working copy (and adoption, when
// adopt is set) is still to come, and its activity record (when record is
// set).
struct downloadedFile {
  std::string path;
  bool record = false;
  bool adopt = false;  // proven and adopted here unless the session did it
  std::string identity;
  int64_t revision = 0;
  std::optional<int64_t> size;
  // The helper's state read when the download ended, for the first proof.
  std::optional<anchorbridge::cfapiAnswer> state;
};

// One anchor task.
struct anchorConnection {
  std::string root;
  base::CancelFunc cancel;
  base::Signal done;
  base::Context ctx = base::Context::Background();
  // Set once the session's helper reports that it is connected.
  std::optional<base::Context> providerCtx;
  std::shared_ptr<anchorbridge::anchorBridge> bridge;
  std::string repoURL;
};

inline constexpr std::chrono::seconds kAdoptPause{2};
inline constexpr std::chrono::seconds kDamagedEvery{10};
inline constexpr std::chrono::seconds kHealthyEvery{900};
inline constexpr std::chrono::seconds kHeldOpenPause{30};
inline constexpr std::chrono::seconds kTreeRefreshEvery{60};

struct managerOptions {
  std::filesystem::path helper;  // the cloud-files helper; empty: unavailable
  ipcserver::Server* contract = nullptr;
  std::shared_ptr<localrepo::Store> lifecycle;
  talk::Logger log = talk::With("anchor");
  std::shared_ptr<base::Clock> clock;  // the real clock when null
  // Period of the run loop (3 seconds when not positive) and the pause
  // before an anchor's next attempt after a failure. While the attempts keep
  // failing the pause doubles after each, up to retryLimit; an attempt whose
  // helper connected starts it over.
  base::Clock::Duration reconcileEvery{};
  base::Clock::Duration retryAfter = std::chrono::seconds(5);
  base::Clock::Duration retryLimit = std::chrono::minutes(5);
  // The pause between a downloaded file's quick adoption attempts, and the
  // slower pace once they are spent while another program holds the file.
  base::Clock::Duration adoptPause = kAdoptPause;
  base::Clock::Duration heldOpenPause = kHeldOpenPause;
  // Where the placeholder states are read; the process's own when null.
  winlayer::cloudfiles::Platform* platform = nullptr;
  // The local-intent lock shared with the provisioner; null when the
  // anchors run without a usable helper.
  std::shared_ptr<provisioner::LocalIntentLock> localIntent;
  // The per-server profile root: the fetch timing trace, when switched on,
  // lives in its parent folder. The daemon's version heads every trace file.
  std::filesystem::path profiles;
  std::string daemonVersion;
  // How often a connected anchor is inspected for damaged entries while it
  // holds some (also the pause of a preparation blocked by them), and while
  // it holds none.
  base::Clock::Duration damagedEvery = kDamagedEvery;
  base::Clock::Duration healthyEvery = kHealthyEvery;
  // The least time between two plans of the remote tree refresh, and
  // whether a connection's first plan waits for it too (the test setting;
  // the product plans at a connection's first turn).
  base::Clock::Duration treeRefreshEvery = kTreeRefreshEvery;
  bool treeRefreshFirstWaits = false;
};

// Test setting: a duration text ("50ms") from 1 ms to kAdoptPause that
// replaces the pause between quick adoption attempts; the held-open pace
// keeps its ratio to it, so that end-to-end tests need not wait out the minute of
// attempts.
inline constexpr char kAdoptPauseEnv[] = "TAVREL_TEST_ADOPT_PAUSE";
// The options' adoption pauses as the setting value (null: unset) makes
// them; an unusable value leaves them as they are, with a warning.
void applyAdoptPauseSetting(managerOptions& options, const char* value);
// Test setting: a duration text from 1 ms to kDamagedEvery that replaces
// the damage watch's period while damage exists, so that an end-to-end
// test sees a removal without waiting out the production period.
inline constexpr char kDamageWatchEnv[] = "TAVREL_TEST_DAMAGE_WATCH";
void applyDamageWatchSetting(managerOptions& options, const char* value);

// Test setting: a duration text from 1 ms to 24 h that replaces the least
// time between two plans of the remote tree refresh, a connection's first
// plan included: short, end-to-end tests see a commit made elsewhere
// within seconds; long, the placeholders keep the identities they were
// seeded with for the whole test.
inline constexpr char kTreeRefreshEnv[] = "TAVREL_TEST_TREE_REFRESH";
void applyTreeRefreshSetting(managerOptions& options, const char* value);

// "Cloud Files helper is not installed": why anchors are unavailable when
// no helper was found.
inline constexpr std::string_view kHelperMissing = "Cloud Files helper is not installed";

// Refusals of a download consent that cannot reach its block's guard.
inline constexpr std::string_view kErrAnchorLifecycleUnavailable = "anchor lifecycle unavailable";
inline constexpr std::string_view kErrAttachmentChanged = "anchor attachment changed before consent";

struct anchorProjectionScope;

class anchorManager {
 public:
  anchorManager(managerOptions options, anchorPorts ports);
  anchorManager(const anchorManager&) = delete;
  anchorManager& operator=(const anchorManager&) = delete;
  // The run loop must have returned.
  ~anchorManager();

  // The task body: the run loop until ctx ends; it returns after every
  // anchor task it started has returned.
  void run(const base::Context& ctx);
  // The task body of a daemon whose helper is missing or unusable: every
  // attached anchor shows "failed" with detail, at once and every retry
  // period.
  void runUnavailable(const base::Context& ctx, const std::string& detail);

  // A lifecycle change: the run loop turns at once (never blocks).
  void notifyLifecycle() { wake_.Signal(); }

  // Whether a record is an anchor to serve now.
  bool served(const localrepo::Record& r) const;

  // Runs one one-shot verb of the helper (arguments begin with the verb).
  [[nodiscard]] base::Result<anchorbridge::cfapiAnswer> call(const base::Context& ctx, const std::string& stdin_text,
                                                             const std::vector<std::string>& args);
  // How many one-shot verbs that may change the helper's states (any verb
  // but those that only read) have started; counted before each runs.
  uint64_t verbChanges() const { return verbChanges_.load(std::memory_order_acquire); }
  // The contract server's check of a folder that is to become an anchor.
  [[nodiscard]] base::Status precheck(const std::string& local_path);
  // Ends an anchor's service and its sync root: no task, no registration,
  // no placeholder and no attribute of the filter left.
  [[nodiscard]] base::Status detach(const base::Context& ctx, const localrepo::Record& record);

  // Before an anchor's folder moves: ends the provider serving its old
  // folder and waits until it has ended, with the lifecycle record proven
  // to be the same relocation before and after.
  [[nodiscard]] base::Status quiesceRelocation(const base::Context& ctx, const localrepo::Record& record);

  // The user's answer to one download block of the anchor of (server_id,
  // repo_id): applied to the guard of that anchor's live connection only
  // while the attachment is still the one the connection serves. Holds the
  // local-intent lock throughout, so no detach or move runs meanwhile; the
  // wait for it ends with ctx.
  [[nodiscard]] base::Status consent(const base::Context& ctx, const std::string& server_id, const std::string& repo_id,
                                     const std::string& block_id, bool allow);

  // ---- local-intent entries ----
  // The move entry: waits for the local-intent lock, counted among the
  // move waiters, trying every 25 ms for at most 30 s ("working copy writer
  // is busy" then; the context's error when it ends first). Without a lock
  // it holds nothing.
  [[nodiscard]] base::Result<provisioner::LocalIntentRelease> enterMoveIntent(const base::Context& ctx);
  // The observer entry: one try, refused ("working copy writer is busy")
  // while the lock is held or any move, shell registration or creation
  // waits for it.
  [[nodiscard]] base::Result<provisioner::LocalIntentRelease> enterObserverIntent();
  // Whether a move, shell registration or creation waits for the lock.
  bool intentWaiters() const;
  // The shell registration's waiter count, read by the observer entry.
  void setShellWaiters(const std::atomic<uint32_t>* waiters) { shellWaiters_ = waiters; }
  const std::atomic<uint32_t>& moveWaiters() const { return moveWaiters_; }

  // ---- keeping a connected anchor in step ----
  // The observation loop of one connection of an anchor of an enabled
  // server: local states, then the remote tree refresh and the folder
  // states after each finished pass; returns when ctx ends.
  void observeLocalStates(const base::Context& ctx, anchorbridge::anchorBridge& bridge,
                          const localrepo::Record& record);
  // One slice of the local states: walked and queried under the observer
  // intent (batch bounds the walk and the query), its downloaded remote
  // placeholders proven and adopted, then the states Subversion gives its
  // files sent under the intent again; observation is the connection's.
  // Failures put the cursor back. memory, when given, keeps the files at
  // rest from one pass to the next and the digest of the walk, and spares
  // a walk of a folder where nothing changed (anchorWalkRound).
  [[nodiscard]] base::Status refreshLocalStatesDuring(const base::Context& batch, const base::Context& observation,
                                                      anchorbridge::anchorBridge& bridge, std::string& cursor,
                                                      const localrepo::Record& record,
                                                      anchorLocalMemory* memory = nullptr);
  // The slice itself, its files settled under key, what it walked in
  // walked, whether it took a file in took.
  [[nodiscard]] base::Status refreshLocalSlice(const base::Context& batch, const base::Context& observation,
                                               anchorbridge::anchorBridge& bridge, std::string& cursor,
                                               const localrepo::Record& record, anchorLocalMemory* memory,
                                               const anchorQuietKey& key, anchorWalkDigest& walked, bool& took);
  // The paths of the downloaded remote placeholders among candidates whose
  // bytes were proven and that were adopted into the working copy; one
  // whose proof fails is passed over (logged unless the proof is only to
  // wait). "working copy writer is busy" once a move, shell registration
  // or creation waits after a proof; the adoption's and the authority's
  // errors.
  [[nodiscard]] base::Result<std::set<std::string>> verifyLocalStateCandidates(const base::Context& ctx,
                                                                               const anchorLocalCandidates& candidates,
                                                                               const localrepo::Record& record);
  // The in-sync state of each of paths (at most 64) as its Subversion
  // status gives it, sent to the helper where it changes, under the working
  // copy's local status lock and within 2 seconds; remote placeholders
  // only when verified holds them. settled, when given, gets the paths
  // whose state needed nothing sent.
  [[nodiscard]] base::Status applyLocalStates(const base::Context& ctx, anchorbridge::anchorBridge& bridge,
                                              const anchorLocalCandidates& candidates,
                                              const std::vector<std::string>& paths,
                                              const std::set<std::string>& verified, const localrepo::Record& record,
                                              std::vector<std::string>* settled = nullptr);
  // One turn of the remote tree refresh; problems are logged.
  void refreshRemoteTree(const base::Context& ctx, anchorbridge::anchorBridge& bridge, anchorTreeRefresh& refresh,
                         const localrepo::Record& record);
  // What one reading of the refresh gives: the tree file as its baseline,
  // and the server's tree at HEAD as its target (left empty when quiet:
  // HEAD is the tree's own revision, its identities already name that
  // revision and no reprojection asks for entries afresh, so the plan
  // would be empty and the server is not listed).
  struct treeRefreshRead {
    anchortree::AnchorRemoteTree baseline;
    anchortree::AnchorRemoteTree target;
    bool quiet = false;
  };
  // The refresh lock held: the root's binding, the pins of its chain and
  // the local-intent entry. Going, it closes the pins innermost first and
  // then leaves the intent.
  struct treeRefreshLock {
    anchorguard::AnchorReleaseFileID root;
    provisioner::LocalIntentRelease intent;
    anchorguard::AnchorReleaseGuards pins;  // declared after intent: closed before it is left
  };
  // The tree file as the refresh's baseline (built from the seed record
  // and saved first when the anchor has none) and the server's tree at
  // HEAD as its target; quiet, without a listing, when there is nothing to
  // plan.
  [[nodiscard]] base::Result<treeRefreshRead> readAnchorTreeRefresh(const base::Context& ctx,
                                                                    const localrepo::Record& record);
  // The observer's entry of the local-intent lock, the anchor proven
  // current with no local mutation pending, and the root's chain pinned.
  [[nodiscard]] base::Result<treeRefreshLock> lockAnchorTreeRefresh(const localrepo::Record& record);
  // Up to 8 folders' in-sync states, deepest first, the root last.
  // A folder is passed over while what its last look was made under
  // stays (anchorDirectoryCursor::look); walked is the digest of the last
  // whole walk of the local files, none before the first.
  [[nodiscard]] base::Status refreshDirectoryStates(const base::Context& ctx, anchorbridge::anchorBridge& bridge,
                                                    anchorDirectoryCursor& cursor, const localrepo::Record& record,
                                                    const std::optional<anchorWalkDigest>& walked = std::nullopt);

  // ---- Subversion work items ----
  // One placeholder a cleanup or update is about to remove: answered
  // before the helper lets Subversion go on, never losing local bytes.
  [[nodiscard]] base::Status projectSVNWorkItem(const base::Context& ctx, const config::Repo& repo,
                                                const client::ProjectionRemoval& item);
  // The completion of a working-copy recovery's projection: the retained
  // local files proven, the placeholders the work items touched put back.
  // With no reprojection record of the anchor there is nothing to do.
  [[nodiscard]] base::Status completeSVNWorkItems(const base::Context& ctx, const config::Repo& repo);
  // The attached anchor record of a configuration (one match, still
  // current, no pending local transaction).
  [[nodiscard]] base::Result<localrepo::Record> svnProjectionRecord(const config::Repo& repo);
  // One work item with the local-intent lock held.
  [[nodiscard]] base::Status projectSVNWorkItemHeld(const base::Context& ctx, const localrepo::Record& record,
                                                    const client::ProjectionRemoval& item);
  // The retained local files of the reprojection record proven against the
  // server's BASE: nothing removed or published; a projection conflict
  // (client::ProjectionConflictError) names each file the user decides on.
  [[nodiscard]] base::Status reconcileSVNProjectionLocals(const base::Context& ctx, const config::Repo& repo);
  [[nodiscard]] base::Status reconcileSVNProjectionLocal(const base::Context& ctx, client::Client& svn,
                                                         int64_t revision, const std::string& uuid,
                                                         const localrepo::Record& record,
                                                         const anchortree::AnchorRemoteNode& node);
  [[nodiscard]] base::Status verifySVNProjectionLocalBytes(const base::Context& ctx, const std::string& binding,
                                                           const std::string& sha1, const localrepo::Record& record,
                                                           const anchortree::AnchorRemoteNode& node);
  // The anchor's live connection, or "%w: <what>" wrapping the busy
  // refusal; a context that the end of its provider cancels.
  [[nodiscard]] base::Result<std::unique_ptr<anchorProjectionScope>> projectionConnection(
      const base::Context& ctx, const localrepo::Record& record, std::string_view what);

  // ---- release of one file's local bytes (release.cpp) ----
  // The contract's release: the first attached anchor record of the
  // repository, released with releaseFile; else "working copy is not
  // running".
  [[nodiscard]] base::Status release(const base::Context& ctx, const std::string& server_id, const std::string& repo_id,
                                     const std::string& path);
  // One release with the local-intent lock tried once (busy:
  // ErrAnchorReleasePreEffectBusy wrapping the busy refusal).
  [[nodiscard]] base::Status releaseFile(const base::Context& ctx, const std::string& path,
                                         const localrepo::Record& record);
  // One release for a caller holding the local-intent lock.
  [[nodiscard]] base::Status releaseFileHeld(const base::Context& ctx, const std::string& path,
                                             const localrepo::Record& record);
  // The local-intent lock without waiting ("working copy writer is busy").
  [[nodiscard]] base::Result<provisioner::LocalIntentRelease> enterReleaseIntent();
  // The data root's "explorer-release", made owner-only when missing.
  [[nodiscard]] base::Result<std::string> releaseStore();
  // The coordinator's operations of one connected anchor, with the client
  // they hold (also the remote reader of the retirement).
  struct releaseOperations {
    anchorrelease::AnchorReleaseIO io;
    std::shared_ptr<client::Client> svn;
  };
  [[nodiscard]] base::Result<releaseOperations> releaseIO(const std::shared_ptr<anchorbridge::anchorBridge>& bridge,
                                                          const localrepo::Record& record);
  // The released file noted in the anchor tree file as a remote node.
  [[nodiscard]] base::Status noteReleasedRemote(const base::Context& ctx, const localrepo::Record& record,
                                                const anchorrelease::AnchorReleaseRecord& released);
  // Until ctx (the connection's provider) ends: a pending release of the
  // anchor resumed every 5 seconds, each new failure text logged once.
  void recoverAnchorRelease(const base::Context& ctx, const std::shared_ptr<anchorbridge::anchorBridge>& bridge,
                            const localrepo::Record& record);
  [[nodiscard]] base::Status resumeAnchorRelease(const base::Context& ctx,
                                                 const std::shared_ptr<anchorbridge::anchorBridge>& bridge,
                                                 const localrepo::Record& record);
  // The repository's state changed with its fence.
  void releaseGuardChanged(const std::string& repo_id);

  // ---- merge revision ----
  // The revision of the anchor's tree file, bound to its pinned root: the
  // revision a read-write anchor merges at (never the seed's).
  [[nodiscard]] base::Result<int64_t> anchorMergeBoundRevision(const localrepo::Record& record);

  // ---- the Explorer delete of a file ----
  // The record is the current attached anchor of a running read-write
  // repository of a server with virtual folders on, whose client sends
  // remote deletes; else "working copy is not running" or "unsupported
  // operation".
  [[nodiscard]] base::Status deleteAccess(const localrepo::Record& rec) const;
  // One line per refusal in the working copy's errors.jsonl (FILE-3001).
  void recordFileDeleteFailure(const base::Context& ctx, const localrepo::Record& rec, const std::string& identity,
                               const base::Error& cause);
  // The delete binding of one connection of rec's helper.
  std::shared_ptr<anchordelete::Binding> bindFileDelete(const localrepo::Record& rec, uint32_t provider_pid,
                                                        const talk::Logger& log);

  // A copy of the running entry of an anchor, if any.
  std::optional<anchorConnection> connection(const std::string& server_id, const std::string& repo_id) const;

  anchorbridge::anchorRuntimePhases& phases() { return phases_; }
  // Where placeholder states and file bindings are read.
  winlayer::cloudfiles::Platform& platform() const;

  // ---- the fetch road of one file ----
  // Nil while the anchor of rec may fetch: its lifecycle record is still
  // the attached anchor rec was taken from and its repository runs there
  // (always nil without a lifecycle store); else "working copy is not
  // running".
  [[nodiscard]] base::Status fetchAuthority(const localrepo::Record& rec) const;
  // The same test for the steps that touch an anchor, failing also without
  // a lifecycle store or a contract server.
  [[nodiscard]] base::Status currentReleaseRecord(const localrepo::Record& rec) const;
  // The file of identity read from the server into a private fetch folder:
  // at the identity's own revision (a plain path: revision, or the anchor's
  // seed revision for 0), refused when a confirmed revision and size
  // disagree with a remote identity.
  // With a cache, one read serves every request of the same file at the
  // same revision.
  [[nodiscard]] base::Result<anchorbridge::materialized> materializeCached(const base::Context& ctx,
                                                                           const std::string& identity,
                                                                           int64_t revision, int64_t expected_size,
                                                                           fetchcache::anchorFetchCache* cache,
                                                                           const localrepo::Record& rec);
  // Whether the placeholder of identity is fully resident with size.
  [[nodiscard]] base::Result<bool> hydrationComplete(const base::Context& ctx, const std::string& identity,
                                                     std::optional<int64_t> size, const localrepo::Record& rec);
  // Verifies the download and brings the file into the working copy at
  // revision, trying again (30 times, 2 s apart) while the working copy is
  // busy or not running.
  [[nodiscard]] base::Status adopt(const base::Context& ctx, const std::string& identity, int64_t revision,
                                   const localrepo::Record& rec);
  // The activity record of a received file; failures are logged only.
  void recordHydration(const std::string& identity, int64_t revision, std::optional<int64_t> size,
                       const localrepo::Record& rec);

  // ---- explicit download ----
  // The contract server's anchor download: not handled (false, no error)
  // when the repository is no anchor.
  [[nodiscard]] base::Result<bool> download(const base::Context& ctx, const std::string& server_id,
                                            const std::string& repo_id, const std::string& path);
  [[nodiscard]] base::Status downloadFile(const base::Context& ctx, const std::string& path,
                                          const localrepo::Record& rec, std::vector<downloadedFile>* settled = nullptr);
  // The download's end: its proof and adoption, the wait for the working
  // copy and the activity record; when settled is given, only the check of
  // the placeholder, the rest left to waitAllDownloaded.
  [[nodiscard]] base::Status finishDownloaded(const base::Context& ctx, const std::string& path,
                                              const localrepo::Record& rec,
                                              std::vector<downloadedFile>* settled = nullptr);
  // The helper's hydration of one file (its cleaned path), without the end.
  [[nodiscard]] base::Result<std::string> hydrateFile(const base::Context& ctx, const std::string& path,
                                                      const localrepo::Record& rec);
  // The helper's hydration of many files (at most 64, clean paths) side by
  // side in one run: one answer a path, in order.
  [[nodiscard]] base::Result<std::vector<anchorbridge::cfapiAnswer>> hydrateFiles(const base::Context& ctx,
                                                                                  const std::vector<std::string>& paths,
                                                                                  const localrepo::Record& rec);
  // finishDownloaded of many files, their states read in one helper run.
  [[nodiscard]] base::Status finishAllDownloaded(const base::Context& ctx, const std::vector<std::string>& paths,
                                                 const localrepo::Record& rec,
                                                 std::vector<downloadedFile>* settled = nullptr);
  // finishDownloaded of one file once its state s is read.
  [[nodiscard]] base::Status settleDownloaded(const base::Context& ctx, const std::string& path,
                                              const anchorbridge::cfapiAnswer& s, const localrepo::Record& rec,
                                              std::vector<downloadedFile>* settled);
  // Until the working copy's status shows path versioned (30 minutes at
  // most, polling from 100 ms up to every second).
  [[nodiscard]] base::Status waitDownloaded(const base::Context& ctx, const std::string& path,
                                            const localrepo::Record& rec);
  // The rest of every download of settled, 64 paths at a time: the proof
  // and adoption of each to be adopted (the adoption's own status passes
  // over one versioned already), the wait for the others, then each one's
  // activity record.
  [[nodiscard]] base::Status waitAllDownloaded(const base::Context& ctx, const std::vector<downloadedFile>& settled,
                                               const localrepo::Record& rec);
  // The proofs of the downloads of settled that are to be adopted, ahead
  // of waitAllDownloaded, whose own proof of each then finds its receipt
  // verified; one that fails here is proven again there, which decides.
  void proveAhead(const base::Context& ctx, const std::vector<downloadedFile>& settled, const localrepo::Record& rec);
  // Leaves the session's own adoption of paths to the caller until the
  // answer goes.
  [[nodiscard]] std::shared_ptr<void> claimAdoptions(const localrepo::Record& rec, std::vector<std::string> paths);
  // Proves each of files (at most one status run's worth) and adopts the
  // proven ones of a revision together; a file that fails there takes the
  // single-file road, its retries included. Answers the paths now
  // versioned.
  [[nodiscard]] base::Result<std::set<std::string>> adoptTogether(const base::Context& ctx,
                                                                  const std::vector<const downloadedFile*>& files,
                                                                  const localrepo::Record& rec);
  // The proof of one download, tried again at adopt's pace while the file
  // is busy or open elsewhere.
  [[nodiscard]] base::Status verifyPatiently(const base::Context& ctx, const std::string& identity, int64_t revision,
                                             const localrepo::Record& rec,
                                             const anchorbridge::cfapiAnswer* known = nullptr);

  // ---- bulk staging ----
  struct bulkFile {
    std::string path;  // anchor-relative
    int64_t revision = 0;
  };
  // Reads files of rec's repository at their revisions into one private
  // fetch folder, in one Subversion run per revision. While the answer is
  // held, the fetch road of the anchor serves those files from there
  // instead of reading each alone; when it goes, the folder is removed as
  // every fetch folder is. A file the server does not give this way (a
  // special file) is simply not staged.
  [[nodiscard]] base::Result<std::shared_ptr<void>> stageBulk(const base::Context& ctx, const localrepo::Record& rec,
                                                              const std::vector<bulkFile>& files);

  // The fetch timing trace's session of one new helper connection (anchor
  // folder, repository identifier); none while the trace is off or stopped.
  std::shared_ptr<anchorbridge::fetchTraceSession> openFetchTrace(const std::string& folder,
                                                                  const std::string& repo_id);

 private:
  void reconcile(const base::Context& ctx);
  // How one attempt to serve an anchor ended: whether its helper reported
  // the connection, and why it failed (empty: it did not), for the phase
  // and for the log line.
  struct attemptEnd {
    bool connected = false;
    std::string failure;
    std::string line;
    // The preparation failed while damaged entries exist: not tried again
    // until they are gone.
    bool blocked = false;
  };
  void keep(const base::Context& ctx, const localrepo::Record& record);
  attemptEnd attempt(const base::Context& ctx, const localrepo::Record& record, const talk::Logger& log);
  // One connected session; returns when the helper's output has ended.
  attemptEnd session(const base::Context& ctx, const localrepo::Record& record, startedProvider& started,
                     const talk::Logger& log);
  void onConnected(const base::Context& session, const base::Context& task, const localrepo::Record& record,
                   const std::shared_ptr<anchorbridge::anchorBridge>& bridge,
                   anchorbridge::anchorHelperStreams& streams, const talk::Logger& log);
  base::Result<startedProvider> startProvider(const base::Context& ctx, const localrepo::Record& record);
  base::Clock::Duration period() const;
  base::Status runningAnchor(const localrepo::Record& rec) const;
  // The session port of one connection: the fetch road bound to this
  // manager, the anchor's record and the connection's cache, and the
  // connected step. It holds the bridge only weakly: the bridge owns it.
  std::unique_ptr<anchorbridge::SessionPort> sessionPort(const base::Context& task, const localrepo::Record& record,
                                                         const std::shared_ptr<fetchcache::anchorFetchCache>& cache,
                                                         std::weak_ptr<anchorbridge::anchorBridge> bridge,
                                                         anchorbridge::anchorHelperStreams& streams,
                                                         const talk::Logger& log);
  void removeFetchFolderLater(std::filesystem::path folder);
  // The paths that one status run of the working copy shows versioned
  // (none while it is busy).
  [[nodiscard]] base::Result<std::set<std::string>> versionedAmong(const base::Context& ctx,
                                                                   const std::set<std::string>& paths,
                                                                   const localrepo::Record& rec);
  // Until the working copy's status shows every path of left versioned.
  [[nodiscard]] base::Status waitVersioned(const base::Context& ctx, std::set<std::string> left,
                                           const localrepo::Record& rec);

  managerOptions opts_;
  anchorPorts ports_;
  // Set by the run loop while the fetch timing trace is on.
  std::atomic<std::shared_ptr<fetchtrace::anchorFetchTrace>> fetchDiagnostics_;
  anchorbridge::anchorRuntimePhases phases_;
  base::WakeOne wake_;

  // Guards running_ only; held for the whole of a reconcile, never while a
  // helper runs or a task is waited for.
  mutable std::mutex mu_;
  std::map<std::string, anchorConnection> running_;
  // The download proofs of every anchor; its verifications of one file run
  // one at a time.
  std::unique_ptr<anchorintegrity::anchorIntegrity> integrity_;
  // Callers of the move entry that have not returned from it; the shell
  // registration's count (set once it exists).
  std::atomic<uint32_t> moveWaiters_{0};
  std::atomic<uint64_t> verbChanges_{0};
  const std::atomic<uint32_t>* shellWaiters_ = nullptr;

 public:
  // ---- damage inspection and provider suspicion ----
  // Scans the anchor's folder and keeps the finding (a failed scan keeps
  // the last one); each change is logged once and shown in the
  // repository's status. Answers the number of damaged entries.
  int64_t inspectDamage(const localrepo::Record& record);
  // A copy of the anchor's finding (anchorKey), if any.
  std::optional<contract::v1::AnchorDamage> damageOf(const std::string& key) const;
  // Installs the anchor's damage source into its repository's live state;
  // true when that live state had not had it.
  bool publishDamage(const localrepo::Record& record);
  // Until ctx ends: inspects at once, then again after damaged while the
  // last inspection found damage, else after healthy (on ctx's clock).
  void watchAnchorDamage(const base::Context& ctx, base::Clock::Duration damaged, base::Clock::Duration healthy,
                         const std::function<int64_t()>& inspect);
  // The signal every provider watch waits on, taken afresh before each
  // wait; suspectProviders fires it and starts the next.
  base::Signal providerSuspected();
  void suspectProviders();

 private:
  // A leaf: only map work is done under it.
  mutable std::mutex damageMu_;
  std::map<std::string, contract::v1::AnchorDamage> damage_;
  std::map<std::string, std::weak_ptr<ipcserver::RepoState>> damagePublished_;
  base::Signal providerSuspect_;

  // Declared last: its folders go before anything that served them.
  fetchFolders fetchFolders_{opts_.clock ? opts_.clock : base::Clock::Real()};
  stagedFetches staged_;
  batchAdoptions batchAdoptions_;
};

// Reads the file at path of the repository at repo_url as of revision into a
// new fetch folder and answers the file's path, with its digest taken as the
// read wrote it when that could be followed; the folder is removed at once
// on a failure or a size other than expected_size (when that is 0 or more:
// "download size differs from confirmed metadata"), else handed to
// removeLater.
[[nodiscard]] base::Result<anchorbridge::materialized> materializeAnchorFile(
    const base::Context& ctx, client::Client& reader, const std::string& repo_url, const std::string& path,
    int64_t revision, int64_t expected_size, const std::function<void(std::filesystem::path)>& removeLater);

// The refusal of a release before anything was written: "release writer
// refused before entering the operation"; callers may try again.
const base::Error& ErrAnchorReleasePreEffectBusy();

// The anchor tree an anchor without a tree file starts from: the seed
// record's revision, the record's operation and URL, root, no nodes.
// Failure: "remote tree seed unavailable".
[[nodiscard]] base::Result<anchortree::AnchorRemoteTree> anchorSeedBaseline(
    const localrepo::Record& record, const anchorguard::AnchorReleaseFileID& root);

// One folder entry of a listing of an anchor folder.
struct availabilityListing {
  std::string name;
  std::string kind;  // "dir" or "file"
  bool local = false;
};
// The helper's file states of repository paths (at most 64 at once).
using availabilityProbe = std::function<base::Result<std::vector<anchorbridge::cfapiAnswer>>(
    const base::Context&, const std::vector<std::string>& paths)>;

// A recovery of the working copy that the daemon runs itself (the update at
// start, a poll's update of the folder) ends within moments: a read that
// arrives meanwhile waits for it, up to limit, rather than failing the
// program reading the file. Any other pending local operation, and a
// recovery that waits or needs a decision, refuses at once.
[[nodiscard]] base::Status awaitRunningRecovery(const base::Context& ctx, const std::string& root,
                                                base::Clock::Duration limit);
// A folder's update after an attach can take a while on a busy machine; a
// read or a preparation that waits longer than this goes on as it did
// before the wait.
inline constexpr auto kRunningRecoveryWait = std::chrono::minutes(1);

// Per listed sub-folder of directory ("" for the anchor's root) that the
// remote tree holds: "local", "remote" or "hybrid", from the residency of
// the files below it.
[[nodiscard]] base::Result<std::map<std::string, std::string>> anchorFolderAvailability(
    const base::Context& ctx, const std::vector<anchortree::AnchorRemoteNode>& nodes, const std::string& directory,
    const availabilityProbe& probe, const std::vector<availabilityListing>& listing);

// The one anchor-key form of the phases and the running entries.
std::string anchorKey(const localrepo::Record& r);

// The decision of the folder check on one info answer: a folder inside any
// sync root, this program's own included, and a boundary the helper cannot
// verify are refused.
[[nodiscard]] base::Status anchorProviderRefusal(const anchorbridge::cfapiAnswer& answer);

}  // namespace tavrel::anchors
