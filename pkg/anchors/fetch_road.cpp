// fetch_road.cpp: what the anchor manager does for one file of an anchor on
// the fetch road: whether the anchor may still fetch, the read of the file
// at the revision the placeholder is bound to, the proof that the
// placeholder is whole, the adoption into the working copy, the activity
// record; and the explicit download of one file with its wait for the
// working copy's status.
#include <stdlib.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "pkg/activity/entry.hpp"
#include "pkg/activity/journal.hpp"
#include "pkg/anchorguard/work_folder.hpp"
#include "pkg/anchors/landing_hash.hpp"
#include "pkg/anchors/manager.hpp"
#include "pkg/anchorseed/anchorseed.hpp"
#include "pkg/anchortree/identity.hpp"
#include "pkg/base/duration.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/scope_exit.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/client/history.hpp"
#include "pkg/client/history_tree.hpp"
#include "pkg/commit/errors.hpp"
#include "pkg/commit/wc_recovery.hpp"
#include "pkg/ipcserver/repo_state.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/reads/head_service.hpp"
#include "pkg/runtime/lifetime.hpp"

namespace tavrel::anchors {

namespace {

using namespace std::chrono_literals;
using anchortree::CleanAnchorIdentity;
using anchortree::ParseAnchorRemoteIdentity;
using anchortree::ParsedAnchorIdentity;

// A file that a program keeps open (a viewer, a player) cannot be proven
// until it is let go, which may take hours; once the quick attempts are
// spent its proof is tried at the options' held-open pace for as long as
// the connection lives, since no later fetch of the now whole file would
// start it again.
constexpr int kAdoptAttempts = 30;
// A read answers with a path, not with bytes, so the folder has to outlast the call that made it.
// This is the time removeFetchFolderLater gives the later users of that path.
constexpr auto kFetchFolderLife = std::chrono::minutes(30);
// The limit waitVersioned puts on its polling; the caller's own context may end the wait sooner.
constexpr auto kDownloadWait = std::chrono::minutes(30);
// The number of files anchorFolderAvailability asks its probe about at once: 130 files make
// batches of 64, 64 and 2.
constexpr size_t kProbeBatch = 64;
// The most paths one status run of the working copy takes.
constexpr size_t kStatusBatch = 64;
// A chunk's proofs are helper runs that mostly wait on the file's bytes;
// they run side by side, as its hydrations do.
constexpr size_t kProofsAtOnce = 8;
// More than the files of the largest folder one plan takes.
constexpr size_t kAdoptedNotes = 1 << 16;

// One error stands for all refusals for want of a running anchor. adopt compares against it to
// tell a repository that is not up yet, which is worth another try, from an error that ends the
// adoption.
base::Error NotRunning() { return ipcserver::ErrDepthUnavailable(); }

// The status words under which a file counts as known to the working copy. Changed and conflicted
// files count too, since the waiters ask whether the file is versioned, not whether it is
// unchanged.
bool VersionedItem(std::string_view item) {
  return item == "normal" || item == "modified" || item == "replaced" || item == "conflicted";
}

// The status row's path in the repository's form: relative to the anchor
// when the row names it absolutely.
std::string RowPath(std::string path, const std::string& root) {
  // The slash added to the root keeps a sibling out: with root /wc the row /wc/a/b.txt becomes
  // a/b.txt, while /wc2/a keeps its full path and so matches no relative path that was asked for.
  if (base::IsAbsPath(path)) {
    const std::string inside = base::CleanPath(root) + "/";
    path = base::CleanPath(path);
    if (path.starts_with(inside)) path = path.substr(inside.size());
  }
  // Relative rows need this as well, because versionedAmong looks the result up by exact text in a
  // set of slash-separated paths.
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

}  // namespace

// ---- fetch folders ----

fetchFolders::~fetchFolders() {
  // The entries are taken out under the lock and worked off outside it. A timer call that comes in
  // meanwhile finds its id gone and returns, and the mutex is not held while folders are deleted.
  std::map<uint64_t, std::pair<std::filesystem::path, base::Timer>> left;
  {
    std::lock_guard lock(state_->mu);
    left.swap(state_->pending);
  }
  std::error_code ec;
  // What is left goes at once, whatever time it still had. Removal errors land in ec and do not
  // stop the loop.
  for (auto& [id, entry] : left) {
    entry.second.Stop();
    std::filesystem::remove_all(entry.first, ec);
  }
}

// The lock is held from before the timer is made until its entry is in the map. A timer that fires
// at once on another thread waits for the mutex; without that it would find no entry and the
// folder would stay behind.
void fetchFolders::removeAfter(std::filesystem::path folder, base::Clock::Duration after) {
  std::lock_guard lock(state_->mu);
  const uint64_t id = ++state_->next;
  // The call holds the state weakly, so a pending timer does not keep it alive. Once the state is
  // gone the destructor has already dealt with the folders, and the call has nothing to do.
  base::Timer timer = clock_->AfterFunc(clock_->Now() + after, [weak = std::weak_ptr<state>(state_), id] {
    std::shared_ptr<state> s = weak.lock();
    if (!s) return;
    std::filesystem::path gone;
    // Declared outside the locked block so that the timer object, moved out of the map below, is
    // destroyed after the mutex is released.
    std::optional<base::Timer> running;
    {
      std::lock_guard lock(s->mu);
      auto it = s->pending.find(id);
      if (it == s->pending.end()) return;
      gone = it->second.first;
      // The timer is running this call: stopping it now stops nothing.
      running = std::move(it->second.second);
      s->pending.erase(it);
    }
    std::error_code ec;
    std::filesystem::remove_all(gone, ec);
  });
  state_->pending.emplace(id, std::make_pair(std::move(folder), std::move(timer)));
}

void anchorManager::removeFetchFolderLater(std::filesystem::path folder) {
  fetchFolders_.removeAfter(std::move(folder), kFetchFolderLife);
}

// ---- files staged in bulk ----

void stagedFetches::add(const key& k, file f) {
  // Staging the same file at the same revision again replaces the earlier entry, so a lookup finds
  // the latest copy.
  std::lock_guard lock(mu_);
  files_.insert_or_assign(k, std::move(f));
}

void stagedFetches::drop(const key& k) {
  std::lock_guard lock(mu_);
  files_.erase(k);
}

// The entry is returned as a copy, since a pointer into the map could go stale as soon as the lock
// is released.
std::optional<stagedFetches::file> stagedFetches::find(const key& k) const {
  std::lock_guard lock(mu_);
  auto it = files_.find(k);
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

// Reads many files ahead into one work folder and makes them known in staged_. While the caller
// keeps the returned holder, the load step of materializeCached finds these files and skips its
// own read from the server. Letting the holder go drops the keys and starts the folder's remaining
// life. The holder calls back into this manager, so it must be released before the manager is
// destroyed.
base::Result<std::shared_ptr<void>> anchorManager::stageBulk(const base::Context& ctx, const localrepo::Record& rec,
                                                             const std::vector<bulkFile>& files) {
  if (!ports_.svn) return base::Fail("SVN client cannot read files in bulk");
  std::shared_ptr<client::Client> svn = TAVREL_TRY(ports_.svn(rec.ServerID));
  auto* reader = client::Offering(svn.get(), client::Operation::kHistoryTree);
  if (reader == nullptr) return base::Fail("SVN client cannot read files in bulk");
  const std::filesystem::path folder = TAVREL_TRY(anchorguard::MakeWorkFolder("tavrel-anchor-"));
  // What the holder makes known goes with it; its folder as every fetch
  // folder does, since a cache entry may still pin a file in it.
  auto keys = std::make_shared<std::vector<stagedFetches::key>>();
  // The holder is made before the first read, so every early return below, on a cancelled context
  // or a failed revision, already drops the keys added so far and schedules the folder's removal.
  // The captured keys pointer keeps the list alive for the deleter.
  std::shared_ptr<void> held(keys.get(), [this, folder, keys](void*) {
    for (const stagedFetches::key& k : *keys) staged_.drop(k);
    removeFetchFolderLater(folder);
  });
  std::map<int64_t, std::vector<client::HistoryTreePair>> byRevision;
  std::map<std::string, std::string> repoPathOf;  // staged name -> path
  for (size_t i = 0; i < files.size(); i++) {
    // Numbered names keep files apart that share a last name: a/x.txt and b/x.txt land as f0 and
    // f1 in the same folder. repoPathOf leads back from the number to the path.
    const std::string local = "f" + std::to_string(i);
    byRevision[files[i].revision].push_back({files[i].path, local});
    repoPathOf[local] = files[i].path;
  }
  // One tree read takes a single revision, so files bound to different revisions need a read for
  // each. Cancellation is looked at between the reads.
  for (const auto& [revision, pairs] : byRevision) {
    if (ctx.IsDone()) return base::Fail(ctx.Err().error());
    const client::HistoryTreeReceipt got =
        TAVREL_TRY(reader->HistoryFetchTree(ctx, rec.RepoURL, revision, folder.string(), pairs));
    for (const client::HistoryTreeFile& f : got.Files) {
      // The key carries the exact revision that was read. A fetch that resolves to another
      // revision misses here and reads from the server.
      const stagedFetches::key k{rec.RepoURL, repoPathOf.at(f.LocalPath), revision};
      staged_.add(k, {(folder / f.LocalPath).string(), f.Bytes});
      keys->push_back(k);
    }
  }
  return held;
}

// ---- files a folder download adopts itself ----

void batchAdoptions::claim(const std::string& root, const std::vector<std::string>& paths) {
  std::lock_guard lock(mu_);
  for (const std::string& p : paths) paths_.emplace(root, p);
}

// Erases through the iterator, one entry for each path given; a path that is not claimed is passed
// over.
void batchAdoptions::release(const std::string& root, const std::vector<std::string>& paths) {
  std::lock_guard lock(mu_);
  for (const std::string& p : paths) {
    if (auto it = paths_.find({root, p}); it != paths_.end()) paths_.erase(it);
  }
}

// Asked by the session through AdoptedElsewhere. A claimed file is left to the folder download,
// which adopts it in waitAllDownloaded.
bool batchAdoptions::claimed(const std::string& root, const std::string& path) const {
  std::lock_guard lock(mu_);
  return paths_.contains({root, path});
}

void batchAdoptions::adopted(const std::string& root, const std::string& path, const std::string& identity) {
  std::lock_guard lock(mu_);
  // Notes nobody takes (an anchor whose local states do not run) stop
  // here; a file without one is only asked about again.
  if (adopted_.size() >= kAdoptedNotes) return;
  adopted_[{root, path}] = identity;
}

// A matching note stays and can answer again. A note with another identity speaks of a placeholder
// that has since been bound anew, so it is erased and the file has to be asked about afresh.
bool batchAdoptions::adoptedAs(const std::string& root, const std::string& path, const std::string& identity) {
  std::lock_guard lock(mu_);
  auto it = adopted_.find({root, path});
  if (it == adopted_.end()) return false;
  if (it->second == identity) return true;
  adopted_.erase(it);
  return false;
}

void batchAdoptions::dropAdopted(const std::string& root, const std::vector<std::string>& paths) {
  std::lock_guard lock(mu_);
  if (adopted_.empty()) return;
  for (const std::string& p : paths) adopted_.erase({root, p});
}

// Drops the adoption notes of one root. Claims are kept in a separate collection and stay until
// their holder releases them.
void batchAdoptions::forget(const std::string& root) {
  std::lock_guard lock(mu_);
  std::erase_if(adopted_, [&](const auto& entry) { return entry.first.first == root; });
}

std::shared_ptr<void> anchorManager::claimAdoptions(const localrepo::Record& rec, std::vector<std::string> paths) {
  // The claim is in place before the handle exists. The handle holds a null pointer with a
  // deleter, which shared_ptr still runs when the last copy goes. It therefore tests as false even
  // while the claim stands, so keep it for its lifetime and do not test it.
  batchAdoptions_.claim(rec.LocalPath, paths);
  return std::shared_ptr<void>(
      nullptr, [this, root = rec.LocalPath, paths = std::move(paths)](void*) { batchAdoptions_.release(root, paths); });
}

// ---- authority ----

base::Status anchorManager::runningAnchor(const localrepo::Record& rec) const {
  // The record given here is a copy that may be old. It is compared with the stored one field by
  // field, so an anchor that was detached, moved or tied to another repository since then is
  // refused.
  std::optional<localrepo::Record> stored = opts_.lifecycle->Get(rec.OperationID);
  if (!stored || stored->State != localrepo::kStateAttached || !stored->Anchor || stored->ServerID != rec.ServerID ||
      stored->RepoID != rec.RepoID || stored->RepoURL != rec.RepoURL || stored->LocalPath != rec.LocalPath) {
    return base::Fail(NotRunning());
  }
  std::shared_ptr<ipcserver::RepoState> state =
      opts_.contract != nullptr ? opts_.contract->RepoState(rec.ServerID, rec.RepoID) : nullptr;
  if (!state) return base::Fail(NotRunning());
  // The stored record alone is not enough: the repository being served must also be attached at
  // the same folder and URL with read access at least. Any other access value counts as not
  // running.
  const contract::v1::RepoSummary sum = state->Summary();
  if (!sum.Attached || sum.LocalPath != rec.LocalPath || sum.URL != rec.RepoURL ||
      (sum.Access != "r" && sum.Access != "rw")) {
    return base::Fail(NotRunning());
  }
  return base::Ok();
}

// Without a lifecycle store there is nothing to check against, and the fetch may go on.
// currentReleaseRecord treats the same case as a refusal.
base::Status anchorManager::fetchAuthority(const localrepo::Record& rec) const {
  if (!opts_.lifecycle) return base::Ok();
  return runningAnchor(rec);
}

// The strict form of the check: a missing lifecycle store or contract is a refusal here, not a
// pass.
base::Status anchorManager::currentReleaseRecord(const localrepo::Record& rec) const {
  if (!opts_.lifecycle || opts_.contract == nullptr) return base::Fail(NotRunning());
  return runningAnchor(rec);
}

// ---- reading one file ----

base::Result<anchorbridge::materialized> materializeAnchorFile(
    const base::Context& ctx, client::Client& reader, const std::string& repo_url, const std::string& path,
    int64_t revision, int64_t expected_size, const std::function<void(std::filesystem::path)>& removeLater) {
  std::error_code ec;
  // A folder for this one read lets the file keep its own name without meeting another file of
  // that name.
  const std::filesystem::path folder = TAVREL_TRY(anchorguard::MakeWorkFolder("tavrel-anchor-"));
  auto removeNow = [&] { std::filesystem::remove_all(folder, ec); };
  // For docs/a.txt this gives a.txt. For a path without a slash rfind gives npos, adding one wraps
  // to 0, and the whole path is the name.
  const std::string name = path.substr(path.rfind('/') + 1);
  const std::filesystem::path target = folder / name;
  // The landing path is worked out, announced and handed to the hash before the read begins. The
  // hash is closed after the read with the byte count the reader reports.
  const std::string landing = client::HistoryFetchLanding(target.string());
  anchorbridge::noteLanding(ctx, landing);
  landingHash hash(ctx, landing);
  base::Result<int64_t> written =
      reader.HistoryFetchFile(ctx, reads::HeadJoin(repo_url, path), revision, target.string());
  // On failure no one learns the path, so the folder goes at once and not after its usual life.
  // Removal uses the error_code form, so the read's own error is what the caller gets.
  if (!written) {
    removeNow();
    return base::Fail(written.error());
  }
  // A negative size means that none is known and skips the check; 0 is a real size and is checked.
  // With 1200 expected, a read of 1199 bytes is thrown away.
  if (expected_size >= 0 && *written != expected_size) {
    removeNow();
    return base::Fail("download size differs from confirmed metadata");
  }
  // Without a removeLater function the folder stays on disk and its removal is up to the caller.
  if (removeLater) removeLater(folder);
  return anchorbridge::materialized{
      .path = target.string(), .revision = revision, .landed = hash.finish(ctx, *written)};
}

// Settles which revision and size are meant, then gets the file from the cache, from a bulk
// staging or from the server, in that order. With a cache, authority and pending local changes are
// looked at before the load and again after it.
base::Result<anchorbridge::materialized> anchorManager::materializeCached(const base::Context& ctx,
                                                                          const std::string& identity, int64_t revision,
                                                                          int64_t expected_size,
                                                                          fetchcache::anchorFetchCache* cache,
                                                                          const localrepo::Record& rec) {
  if (ctx.IsDone()) return base::Fail(ctx.Err().error());
  TAVREL_TRY(fetchAuthority(rec));
  // A recovery that is under way is given a short time to end. Any other pending local change
  // makes this fail at once.
  TAVREL_TRY(awaitRunningRecovery(ctx, rec.LocalPath, kRunningRecoveryWait));
  const ParsedAnchorIdentity parsed = ParseAnchorRemoteIdentity(identity);
  if (!parsed.ok) return base::Fail(base::Errorf("unsafe anchor path %q", identity));
  int64_t at = revision;
  int64_t size = expected_size;
  if (parsed.revision > 0) {
    // A remote identity names its own revision and size; a confirmed
    // download of it must agree with both.
    if (revision > 0 && (revision != parsed.revision || expected_size != parsed.size)) {
      return base::Fail("remote entry differs from confirmed revision");
    }
    at = parsed.revision;
    size = parsed.size;
  } else if (at == 0) {
    // Neither the identity nor the caller names a revision, so the one recorded in the anchor's
    // folder is used. The size stays as given, -1 when unknown. This comes before the cache key is
    // built, so the key carries the real revision and not 0.
    at = TAVREL_TRY(anchorseed::readAnchorSeedRevision(rec.LocalPath));
  }
  if (!ports_.svn) return base::Fail("SVN client cannot read a file at a revision");
  std::shared_ptr<client::Client> svn = TAVREL_TRY(ports_.svn(rec.ServerID));
  // The reader is a plain pointer obtained from the client, so svn has to stay in scope until the
  // load is over.
  auto* reader = client::Offering(svn.get(), client::Operation::kHistory);
  if (reader == nullptr) return base::Fail("SVN client cannot read a file at a revision");
  auto removeLater = [this](std::filesystem::path folder) { removeFetchFolderLater(std::move(folder)); };
  // The digest of a file this call read; a load shared with another
  // caller, or a file staged before, has none here.
  std::optional<anchorbridge::landedDigest> landed;
  auto load = [&]() -> base::Result<std::string> {
    // A folder download may have read this very file already.
    if (std::optional<stagedFetches::file> f = staged_.find({rec.RepoURL, parsed.path, at})) {
      // A staged file of the wrong size ends the load with an error; it is not read again from the
      // server.
      if (size >= 0 && f->bytes != size) return base::Fail("download size differs from confirmed metadata");
      return f->path;
    }
    anchorbridge::materialized read =
        TAVREL_TRY(materializeAnchorFile(ctx, *reader, rec.RepoURL, parsed.path, at, size, removeLater));
    landed = std::move(read.landed);
    return read.path;
  };
  // A null cache means a direct load that shares nothing with other callers.
  if (cache == nullptr) {
    std::string path = TAVREL_TRY(load());
    if (commit::HasPendingLocalMutation(rec.LocalPath)) {
      return base::Fail(commit::LocalMutationPendingError(rec.LocalPath));
    }
    return anchorbridge::materialized{path, at, std::move(landed)};
  }
  // Revision and size are part of the key, so one identity without a revision of its own gets a
  // new entry once the anchor's recorded revision moves on.
  std::string path = TAVREL_TRY(cache->get(ctx, fetchcache::anchorFetchKey{identity, at, size}, load));
  // The read may have taken long: the anchor can have moved on meanwhile.
  if (commit::HasPendingLocalMutation(rec.LocalPath))
    return base::Fail(commit::LocalMutationPendingError(rec.LocalPath));
  TAVREL_TRY(fetchAuthority(rec));
  if (ctx.IsDone()) return base::Fail(ctx.Err().error());
  return anchorbridge::materialized{path, at, std::move(landed)};
}

// Builds the port through which one connection reaches this manager. It keeps the manager and the
// streams by reference, so both must outlive it. The bridge is held weakly: the port does not keep
// it alive, and work or output meant for a bridge that has gone is dropped.
std::unique_ptr<anchorbridge::SessionPort> anchorManager::sessionPort(
    const base::Context& task, const localrepo::Record& record,
    const std::shared_ptr<fetchcache::anchorFetchCache>& cache, std::weak_ptr<anchorbridge::anchorBridge> bridge,
    anchorbridge::anchorHelperStreams& streams, const talk::Logger& log) {
  class port final : public anchorbridge::SessionPort {
   public:
    port(anchorManager& m, base::Context task, localrepo::Record record,
         std::shared_ptr<fetchcache::anchorFetchCache> cache, std::weak_ptr<anchorbridge::anchorBridge> bridge,
         anchorbridge::anchorHelperStreams& streams, talk::Logger log)
        : m_(m),
          task_(std::move(task)),
          record_(std::move(record)),
          cache_(std::move(cache)),
          bridge_(std::move(bridge)),
          streams_(streams),
          log_(std::move(log)) {
      // Only a connection that keeps fetched files local, with a known
      // provider, decides deletes; any other denies each one.
      std::shared_ptr<anchorbridge::anchorBridge> b = bridge_.lock();
      if (b && b->retainLocal && streams.providerPID != 0) {
        binding_ = m_.bindFileDelete(record_, streams.providerPID, log_);
        // Delete work runs on the bridge's own workers. The callback captures the weak pointer and
        // not the port, so it stays valid after the port is gone.
        binding_->startWork = [w = bridge_](std::function<void()> fn) {
          if (auto live = w.lock()) live->startWork(std::move(fn));
        };
      }
    }
    ~port() override {
      // The transport's callbacks share ownership of the binding, so letting go of the pointer
      // might not end it. Closing it here does so explicitly.
      if (binding_) binding_->Close();
    }

    // The transport is made with the first delete line, in the reader,
    // bound to the session's scope.
    void DeleteLine(const base::Context& session, std::string_view line) override {
      if (!transport_) {
        std::shared_ptr<anchordelete::Binding> b = binding_;
        anchordelete::Transport::Prepare prepare;
        anchordelete::Transport::Complete complete;
        anchordelete::Transport::Refuse refuse;
        anchordelete::Transport::Settle settle;
        // Without a binding the four callbacks stay empty, and the b != nullptr argument further
        // down tells the transport so.
        if (b) {
          prepare = [b](const base::Context& c, const anchordelete::Callback& cb) { return b->Prepare(c, cb); };
          complete = [b](const base::Context& c, const anchordelete::Callback& cb) { return b->Complete(c, cb); };
          refuse = [b](const anchordelete::Callback& cb, const base::Error& err) { b->Refused(cb, err); };
          settle = [b](const base::Context& c) { return b->Settle(c); };
        }
        // The callbacks below copy this pointer and b, and none captures the port itself, so they
        // do not depend on the port's lifetime.
        const std::weak_ptr<anchorbridge::anchorBridge> w = bridge_;
        transport_ = std::make_unique<anchordelete::Transport>(
            session, std::move(prepare), std::move(complete), std::move(refuse), anchordelete::kDecisionLimit,
            [w](std::function<void()> fn) {
              if (auto live = w.lock()) live->startWork(std::move(fn));
            },
            [w](std::string out) {
              if (auto live = w.lock()) live->enqueue(std::move(out));
            },
            b != nullptr, log_, std::move(settle));
      }
      transport_->Receive(line);
    }

    // The local states and everything that keeps the placeholders in
    // step, for anchors of servers with virtual folders on.
    void Observe(const base::Context& session, anchorbridge::anchorBridge& b) override {
      if (b.retainLocal) m_.observeLocalStates(session, b, record_);
    }
    void OnConnected(const base::Context& session) override {
      if (binding_) binding_->RecoverOnConnect(session);
      m_.onConnected(session, task_, record_, bridge_.lock(), streams_, log_);
    }
    base::Result<anchorbridge::materialized> Materialize(const base::Context& c, const std::string& identity) override {
      // Revision 0 and size -1 mean that the caller has confirmed neither; materializeCached then
      // takes them from the identity or from the anchor's recorded revision.
      return MaterializePinned(c, identity, 0, -1);
    }
    // The answer names a file the cache pins; it is proven unchanged right
    // before the helper is sent to it.
    base::Result<anchorbridge::materialized> MaterializePinned(const base::Context& c, const std::string& identity,
                                                               int64_t revision, int64_t bytes) override {
      anchorbridge::materialized got =
          TAVREL_TRY(m_.integrity_->materializeTransfer(c, identity, revision, bytes, cache_.get(), record_));
      // cache_ is used here without a null check, so a port that serves fetches needs a cache.
      TAVREL_TRY(cache_->recheckPinned(got.path));
      return got;
    }
    bool Adopts() const override { return true; }
    base::Result<bool> ReadyToAdopt(const base::Context& c, const std::string& identity,
                                    std::optional<int64_t> size) override {
      return m_.hydrationComplete(c, identity, size, record_);
    }
    base::Status Adopt(const base::Context& c, const std::string& identity, int64_t revision) override {
      return m_.adopt(c, identity, revision, record_);
    }
    void Received(const std::string& identity, int64_t revision, std::optional<int64_t> size) override {
      m_.recordHydration(identity, revision, size, record_);
    }
    bool AdoptedElsewhere(const std::string& identity) override {
      // Claims are kept by path, so the path is taken out of the identity first. An identity that
      // cannot be parsed counts as not claimed.
      const ParsedAnchorIdentity parsed = ParseAnchorRemoteIdentity(identity);
      return parsed.ok && m_.batchAdoptions_.claimed(record_.LocalPath, parsed.path);
    }

   private:
    anchorManager& m_;
    const base::Context task_;
    const localrepo::Record record_;
    const std::shared_ptr<fetchcache::anchorFetchCache> cache_;
    const std::weak_ptr<anchorbridge::anchorBridge> bridge_;
    anchorbridge::anchorHelperStreams& streams_;
    const talk::Logger log_;
    std::shared_ptr<anchordelete::Binding> binding_;
    std::unique_ptr<anchordelete::Transport> transport_;
  };
  return std::make_unique<port>(*this, task, record, cache, std::move(bridge), streams, log);
}

// ---- hydration and adoption ----

base::Result<bool> anchorManager::hydrationComplete(const base::Context& ctx, const std::string& identity,
                                                    std::optional<int64_t> size, const localrepo::Record& rec) {
  // False means that the file is not whole yet or is no longer the one meant; an error means that
  // the helper could not be asked. An unknown size gives false, since wholeness cannot be judged
  // without one.
  const ParsedAnchorIdentity parsed = ParseAnchorRemoteIdentity(identity);
  if (!parsed.ok || !size || *size < 0 || (parsed.size >= 0 && parsed.size != *size)) return false;
  base::Result<anchorbridge::cfapiAnswer> answer =
      call(ctx, parsed.path + "\n", {"file-states", "--root", rec.LocalPath});
  if (!answer) return base::Fail(answer.error());
  if (!answer->ok || answer->states.size() != 1) return false;
  const anchorbridge::cfapiAnswer& s = answer->states.front();
  // Space on disk may exceed the size because it is allocated in blocks: a file of 1000 bytes with
  // 4096 on disk passes, one with 512 on disk is still missing data. The identity must match in
  // full, so a placeholder bound to another revision does not pass.
  return s.ok && s.placeholder && !s.directory && !s.partial && s.identity == identity && s.size == *size &&
         s.on_disk >= *size;
}

// Repeats the proof while the answer is busy. Success, any other error or the end of the context
// stops the loop; there is no limit on attempts, so the caller's context has to bound it.
base::Status anchorManager::verifyPatiently(const base::Context& ctx, const std::string& identity, int64_t revision,
                                            const localrepo::Record& rec, const anchorbridge::cfapiAnswer* known) {
  for (int attempt = 0;; attempt++) {
    // A known state serves the first attempt only: a busy answer may mean
    // that it is no longer the file's.
    base::Status verified =
        integrity_->verifyAnchorIntegrity(ctx, identity, revision, rec, attempt == 0 ? known : nullptr);
    if (verified || !base::Is(verified.error(), commit::ErrLocalStatusBusy())) return verified;
    // A known state that is no longer the file's is read again at once.
    if (attempt == 0 && known != nullptr) continue;
    // Attempts 1 to 29 are followed by the short pause. From attempt 30 on the long one is used,
    // and the equality test below writes the log line once, not at each later round.
    base::Clock::Duration pause = opts_.adoptPause;
    if (attempt + 1 >= kAdoptAttempts) {
      if (attempt + 1 == kAdoptAttempts) {
        opts_.log.Infof("explorer anchor: %s is still open elsewhere; its proof is tried again every %s", identity,
                        base::FormatDuration(opts_.heldOpenPause));
      }
      pause = opts_.heldOpenPause;
    }
    if (base::Status slept = ctx.Sleep(pause); !slept) return slept;
  }
}

// Runs the proofs of the files marked for adoption and drops the outcomes. A failure is not lost:
// adoptTogether asks for the proof of each file again and reports it.
void anchorManager::proveAhead(const base::Context& ctx, const std::vector<downloadedFile>& settled,
                               const localrepo::Record& rec) {
  // These point into settled, which must not change until the runs below are over.
  std::vector<const downloadedFile*> adopting;
  for (const downloadedFile& f : settled) {
    if (f.adopt) adopting.push_back(&f);
  }
  runtime::ForEachSideBySide("anchor.download-proof", adopting.size(), kProofsAtOnce, [&](size_t i) {
    const downloadedFile* f = adopting[i];
    if (ctx.IsDone()) return;
    static_cast<void>(verifyPatiently(ctx, f->identity, f->revision, rec, f->state ? &*f->state : nullptr));
  });
}

// Adopts a group of files and returns the paths that are now versioned. It works in three steps:
// proofs side by side, one batch adoption for each revision, then the single road for what a batch
// left over.
base::Result<std::set<std::string>> anchorManager::adoptTogether(const base::Context& ctx,
                                                                 const std::vector<const downloadedFile*>& files,
                                                                 const localrepo::Record& rec) {
  // Every file is proven against the server's bytes before any joins.
  std::vector<base::Status> proofs(files.size(), base::Ok());
  runtime::ForEachSideBySide("anchor.download-proof", files.size(), kProofsAtOnce, [&](size_t i) {
    const downloadedFile* f = files[i];
    // Each run writes the slot of its own index, so no lock is needed and the outcomes stay in the
    // order of files.
    proofs[i] = ctx.IsDone() ? base::Fail(ctx.Err().error())
                             : verifyPatiently(ctx, f->identity, f->revision, rec, f->state ? &*f->state : nullptr);
  });
  // AdoptPaths takes one revision for all its paths. This loop also returns on the first failed
  // proof, before any batch has been sent.
  std::map<int64_t, std::vector<const downloadedFile*>> byRevision;
  for (size_t i = 0; i < files.size(); i++) {
    if (ctx.IsDone()) return base::Fail(ctx.Err().error());
    TAVREL_TRY(proofs[i]);
    byRevision[files[i]->revision].push_back(files[i]);
  }
  std::set<std::string> versioned;
  for (const auto& [revision, group] : byRevision) {
    std::vector<std::string> paths;
    for (const downloadedFile* f : group) paths.push_back(f->path);
    std::shared_ptr<ipcserver::RepoState> state =
        opts_.contract != nullptr ? opts_.contract->RepoState(rec.ServerID, rec.RepoID) : nullptr;
    // A repository that is not registered becomes a failed outcome and not a return. All files of
    // the group then go through adopt, which waits for the repository to come back.
    base::Result<std::vector<base::Status>> outcomes =
        state ? state->AdoptPaths(ctx, paths, revision) : base::Fail(NotRunning());
    for (size_t i = 0; i < group.size(); i++) {
      // What the batch could not take goes alone, with the single road's
      // waits for a busy or restarting working copy.
      if (!outcomes || outcomes->size() != group.size() || !(*outcomes)[i]) {
        // The tests before this run in order: the whole answer, its length, then the file's own
        // entry, so a short answer is not indexed. An error here ends the call, while files
        // adopted before it stay adopted.
        TAVREL_TRY(adopt(ctx, group[i]->identity, group[i]->revision, rec));
      }
      versioned.insert(group[i]->path);
      batchAdoptions_.adopted(rec.LocalPath, group[i]->path, group[i]->identity);
    }
  }
  return versioned;
}

// Proves and adopts one file, with two kinds of waiting. A file held open elsewhere is tried for
// as long as the context lives. A repository that is not running is given 30 attempts, and then
// the last error is returned.
base::Status anchorManager::adopt(const base::Context& ctx, const std::string& identity, int64_t revision,
                                  const localrepo::Record& rec) {
  const ParsedAnchorIdentity parsed = ParseAnchorRemoteIdentity(identity);
  if (!parsed.ok) return base::Fail(base::Errorf("unsafe anchor path %q", identity));
  base::Error last = base::Error::New("repository is not registered");
  for (int attempt = 0;; attempt++) {
    // The proof is repeated in each round, because the file may have changed during the pause.
    base::Status verified = integrity_->verifyAnchorIntegrity(ctx, identity, revision, rec);
    if (!verified && !base::Is(verified.error(), commit::ErrLocalStatusBusy())) return verified;
    const bool held = !verified;
    if (verified) {
      std::shared_ptr<ipcserver::RepoState> state =
          opts_.contract != nullptr ? opts_.contract->RepoState(rec.ServerID, rec.RepoID) : nullptr;
      if (state) {
        base::Status adopted = state->Adopt(ctx, parsed.path, revision);
        // A repository that is not running is the one adoption error worth another round; success
        // and all other errors are final.
        if (adopted || !base::Is(adopted.error(), NotRunning())) return adopted;
        last = adopted.error();
      } else {
        last = base::Error::New("repository is not registered");
      }
    } else {
      last = verified.error();
    }
    base::Clock::Duration pause = opts_.adoptPause;
    if (attempt + 1 >= kAdoptAttempts) {
      // The repository's 30 attempts have 29 pauses between them. Attempts spent on a held file
      // count too: if the file is let go at attempt 50 and the repository is not running then,
      // this fails at once.
      if (!held) return base::Fail(last);
      if (attempt + 1 == kAdoptAttempts) {
        opts_.log.Infof("explorer anchor: %s is still open elsewhere; its proof is tried again every %s", parsed.path,
                        base::FormatDuration(opts_.heldOpenPause));
      }
      pause = opts_.heldOpenPause;
    }
    if (base::Status slept = ctx.Sleep(pause); !slept) return slept;
  }
}

// Activity is a side record. Whatever goes wrong here is logged or passed over, and the fetch that
// led here is not affected. A fetch without a positive revision is not recorded.
void anchorManager::recordHydration(const std::string& identity, int64_t revision, std::optional<int64_t> size,
                                    const localrepo::Record& rec) {
  if (!ports_.journal || revision <= 0) return;
  const ParsedAnchorIdentity parsed = ParseAnchorRemoteIdentity(identity);
  if (!parsed.ok) return;
  activity::Entry e;
  e.RepoID = rec.RepoID;
  e.Path = parsed.path;
  e.Kind = "modified";
  e.Stage = "received";
  e.Revision = revision;
  e.Size = size;
  base::Result<bool> changed = ports_.journal->RecordHydration(e);
  if (!changed) {
    opts_.log.Warnf("Explorer download activity: %v", changed.error());
    return;
  }
  // Listeners are told when the journal reports a change, so an entry that alters nothing causes
  // no notice.
  if (*changed && ports_.activityChanged) ports_.activityChanged(rec.RepoID);
}

// ---- explicit download ----

base::Result<bool> anchorManager::download(const base::Context& ctx, const std::string& server_id,
                                           const std::string& repo_id, const std::string& path) {
  // False means that no anchor answers for this repository. An error means that there is one but
  // it cannot serve the download, and true that the file is downloaded and versioned.
  if (!opts_.lifecycle || opts_.contract == nullptr) return false;
  std::shared_ptr<ipcserver::RepoState> state = opts_.contract->RepoState(server_id, repo_id);
  if (!state) return false;
  const std::string local = base::CleanPath(state->Summary().LocalPath);
  for (const localrepo::Record& r : opts_.lifecycle->List()) {
    if (r.ServerID != server_id || r.RepoID != repo_id || !r.Anchor || base::CleanPath(r.LocalPath) != local) continue;
    // A detached record is skipped and the search goes on, since another record may hold the same
    // folder. A matching record in any other state but attached ends the search with an error.
    if (r.State == localrepo::kStateDetached) continue;
    if (r.State != localrepo::kStateAttached || opts_.helper.empty()) return base::Fail(NotRunning());
    TAVREL_TRY(downloadFile(ctx, path, r));
    return true;
  }
  return false;
}

base::Status anchorManager::downloadFile(const base::Context& ctx, const std::string& path,
                                         const localrepo::Record& rec, std::vector<downloadedFile>* settled) {
  // The cleaned path is carried on, not the caller's spelling, because settleDownloaded compares
  // it by exact text with the path in the placeholder's identity.
  const std::string clean = TAVREL_TRY(hydrateFile(ctx, path, rec));
  return finishDownloaded(ctx, clean, rec, settled);
}

base::Result<std::string> anchorManager::hydrateFile(const base::Context& ctx, const std::string& path,
                                                     const localrepo::Record& rec) {
  std::optional<std::string> clean = CleanAnchorIdentity(path);
  if (!clean) return base::Fail("choose one file in the Explorer point; bulk download is not available yet");
  // One file is named by the --rel argument and the input stays empty; hydrateFiles leaves --rel
  // out and sends its paths as input lines.
  base::Result<anchorbridge::cfapiAnswer> answer = call(ctx, "", {"hydrate", "--root", rec.LocalPath, "--rel", *clean});
  if (!answer) return base::Fail(answer.error());
  if (!answer->ok)
    return base::Fail(base::Sprintf("Explorer download refused: %s (%s)", answer->error, answer->hresult));
  return *clean;
}

base::Result<std::vector<anchorbridge::cfapiAnswer>> anchorManager::hydrateFiles(const base::Context& ctx,
                                                                                 const std::vector<std::string>& paths,
                                                                                 const localrepo::Record& rec) {
  if (paths.empty()) return std::vector<anchorbridge::cfapiAnswer>{};
  std::string input;
  for (const std::string& path : paths) {
    std::optional<std::string> clean = CleanAnchorIdentity(path);
    // A path must already be in its clean form. Answers are matched to paths by position and
    // callers go on with their own spelling, so a silent correction here would let the two drift
    // apart.
    if (!clean || *clean != path) return base::Fail(base::Errorf("unsafe anchor path %q", path));
    input += path + "\n";
  }
  anchorbridge::cfapiAnswer answer = TAVREL_TRY(call(ctx, input, {"hydrate", "--root", rec.LocalPath}));
  if (!answer.ok) return base::Fail(base::Sprintf("Explorer download refused: %s (%s)", answer.error, answer.hresult));
  // The caller pairs states with paths by index, so a short answer is refused as a whole. The
  // success of each single file is not looked at here; it is in the returned states.
  if (answer.states.size() != paths.size()) return base::Fail("incomplete download answer");
  return std::move(answer.states);
}

base::Status anchorManager::finishDownloaded(const base::Context& ctx, const std::string& path,
                                             const localrepo::Record& rec, std::vector<downloadedFile>* settled) {
  return finishAllDownloaded(ctx, {path}, rec, settled);
}

base::Status anchorManager::finishAllDownloaded(const base::Context& ctx, const std::vector<std::string>& paths,
                                                const localrepo::Record& rec, std::vector<downloadedFile>* settled) {
  // An empty list succeeds before authority is checked or the helper is started.
  if (paths.empty()) return base::Ok();
  TAVREL_TRY(fetchAuthority(rec));
  std::string input;
  for (const std::string& path : paths) input += path + "\n";
  base::Result<anchorbridge::cfapiAnswer> answer = call(ctx, input, {"file-states", "--root", rec.LocalPath});
  if (!answer) return base::Fail(answer.error());
  // This must come before the loop, which reads answer->states by the index of the path.
  if (!answer->ok || answer->states.size() != paths.size()) {
    return base::Fail("download completion metadata unavailable");
  }
  for (size_t i = 0; i < paths.size(); i++)
    TAVREL_TRY(settleDownloaded(ctx, paths[i], answer->states[i], rec, settled));
  return base::Ok();
}

// Judges one file by its state after the download. With no settled list it adopts, waits and
// records at once; with a list it notes what is to be done, and waitAllDownloaded does it later
// for the whole chunk.
base::Status anchorManager::settleDownloaded(const base::Context& ctx, const std::string& path,
                                             const anchorbridge::cfapiAnswer& s, const localrepo::Record& rec,
                                             std::vector<downloadedFile>* settled) {
  if (!s.ok || !s.size || s.partial) return base::Fail("download did not produce a fully resident file");
  // A file that is no placeholder, or counts as local, is not adopted from here. What remains is
  // to wait until the working copy's status knows it.
  if (!s.placeholder || s.local) {
    if (settled == nullptr) return waitDownloaded(ctx, path, rec);
    settled->push_back({.path = path});
    return base::Ok();
  }
  const ParsedAnchorIdentity parsed = ParseAnchorRemoteIdentity(s.identity);
  // The placeholder must still be bound to the path that was asked for; one bound to another path
  // is refused. A parsed size of -1 means that the identity names none, so there is nothing to
  // compare.
  if (!parsed.ok || parsed.path != path || (parsed.size != -1 && parsed.size != *s.size) || s.directory ||
      s.on_disk < *s.size) {
    return base::Fail("download completion identity or residency changed");
  }
  int64_t revision = parsed.revision;
  // The same fallback as in materializeCached, so an identity without a revision is proven against
  // the anchor's recorded one.
  if (revision == 0) revision = TAVREL_TRY(anchorseed::readAnchorSeedRevision(rec.LocalPath));
  if (settled != nullptr) {
    // The session adopts what it fetched on its own; what it has not
    // adopted by the end of the chunk is adopted then.
    settled->push_back({.path = path,
                        .record = true,
                        .adopt = true,
                        .identity = s.identity,
                        .revision = revision,
                        .size = s.size,
                        .state = s});
    return base::Ok();
  }
  // The order matters: the activity record comes last, so a file that could not be adopted or did
  // not show up in the status is not reported as received.
  TAVREL_TRY(adopt(ctx, s.identity, revision, rec));
  TAVREL_TRY(waitDownloaded(ctx, path, rec));
  recordHydration(s.identity, revision, s.size, rec);
  return base::Ok();
}

base::Status anchorManager::waitDownloaded(const base::Context& ctx, const std::string& path,
                                           const localrepo::Record& rec) {
  return waitVersioned(ctx, {path}, rec);
}

// Works through the list in batches: 150 files go as 64, 64 and 22. Within a batch the marked
// files are adopted together, and the others are waited for.
base::Status anchorManager::waitAllDownloaded(const base::Context& ctx, const std::vector<downloadedFile>& settled,
                                              const localrepo::Record& rec) {
  for (size_t at = 0; at < settled.size(); at += kStatusBatch) {
    const size_t end = std::min(settled.size(), at + kStatusBatch);
    std::set<std::string> left;
    std::vector<const downloadedFile*> adopting;
    for (size_t i = at; i < end; i++) {
      left.insert(settled[i].path);
      if (settled[i].adopt) adopting.push_back(&settled[i]);
    }
    // No look first: the session adopts no file a download claimed, and the
    // adoption's own status passes over one that is versioned all the same.
    if (!adopting.empty()) {
      // Adopted paths leave the set, so the status wait below is for the files that were not
      // marked for adoption.
      for (const std::string& path : TAVREL_TRY(adoptTogether(ctx, adopting, rec))) left.erase(path);
    }
    if (!left.empty()) TAVREL_TRY(waitVersioned(ctx, std::move(left), rec));
  }
  // Runs after all the batches, so an error in one of them returns before any activity is
  // recorded.
  for (const downloadedFile& f : settled) {
    if (f.record) recordHydration(f.identity, f.revision, f.size, rec);
  }
  return base::Ok();
}

base::Result<std::set<std::string>> anchorManager::versionedAmong(const base::Context& ctx,
                                                                  const std::set<std::string>& paths,
                                                                  const localrepo::Record& rec) {
  // Takes one look at the status and does not wait; waitVersioned calls it again with the paths
  // still open. A repository that is no longer attached at this folder is an error, since its
  // status would speak of other files.
  std::shared_ptr<ipcserver::RepoState> state =
      opts_.contract != nullptr ? opts_.contract->RepoState(rec.ServerID, rec.RepoID) : nullptr;
  if (!state) return base::Fail(NotRunning());
  const contract::v1::RepoSummary sum = state->Summary();
  if (!sum.Attached || base::CleanPath(sum.LocalPath) != base::CleanPath(rec.LocalPath)) {
    return base::Fail(NotRunning());
  }
  // While a recovery is required the files are not going to show up by waiting, so this fails at
  // once and does not let the caller poll until its time limit.
  if (state->Snapshot().CommitRecoveryRequired) return base::Fail("folder publication requires verified recovery");
  std::set<std::string> versioned;
  base::Status st =
      state->WithLocalStatus(ctx, {paths.begin(), paths.end()}, [&](const std::vector<client::StatusEntry>& rows) {
        for (const client::StatusEntry& row : rows) {
          // Rows may name a file absolutely or with backslashes, so each is brought into the
          // repository's form before the lookup. Rows for paths nobody asked about are passed
          // over.
          std::string path = RowPath(row.Path, rec.LocalPath);
          if (paths.contains(path) && VersionedItem(row.Item)) versioned.insert(std::move(path));
        }
        return base::Ok();
      });
  // A busy working copy only means none is known yet.
  if (!st && !base::Is(st.error(), commit::ErrLocalStatusBusy())) return base::Fail(st.error());
  return versioned;
}

base::Status anchorManager::waitVersioned(const base::Context& ctx, std::set<std::string> left,
                                          const localrepo::Record& rec) {
  // The status runs below get this context too, so a slow run counts against the same limit as the
  // pauses between them.
  auto [wait, cancel] = base::Context::WithTimeout(ctx, kDownloadWait);
  base::ScopeExit release([&] { cancel(); });
  auto pause = std::chrono::milliseconds(100);
  for (;;) {
    if (wait.IsDone()) return wait.Err();
    const std::set<std::string> versioned = TAVREL_TRY(versionedAmong(wait, left, rec));
    // Later rounds ask just for what is still missing, so a file once seen as versioned is not
    // looked at again.
    for (const std::string& path : versioned) left.erase(path);
    if (left.empty()) return base::Ok();
    if (base::Status slept = wait.Sleep(pause); !slept) {
      return base::Fail(base::Errorf("downloaded file was not adopted into the working copy: %w", slept.error()));
    }
    // The pauses run 100, 200, 400 and 800 milliseconds and then stay at one second.
    pause = std::min<std::chrono::milliseconds>(pause * 2, 1s);
  }
}

// ---- a recovery in progress ----

base::Status awaitRunningRecovery(const base::Context& ctx, const std::string& root, base::Clock::Duration limit) {
  // Returns at once when nothing is pending. Otherwise it polls with pauses of 20, 40, 80, 160 and
  // then 250 milliseconds until the recovery ends or the limit is reached.
  auto [wait, cancel] = base::Context::WithTimeout(ctx, limit);
  base::ScopeExit release([&] { cancel(); });
  auto pause = std::chrono::milliseconds(20);
  while (commit::HasPendingLocalMutation(root)) {
    const std::optional<commit::WorkingCopyRecoveryStatus> marker = commit::readRecoveryMarker(root);
    // Waiting makes sense for a recovery that is running now. With no marker, another phase or a
    // transaction still pending, the state is not expected to clear by itself and the call fails
    // without a pause.
    const bool running = marker && marker->Phase == "running" && !commit::HasPendingLocalTransaction(root);
    // Running out of time or being cancelled gives the same pending error as a recovery that is
    // not running, not the context's own error.
    if (!running || !wait.Sleep(pause)) return base::Fail(commit::LocalMutationPendingError(root));
    pause = std::min<std::chrono::milliseconds>(pause * 2, 250ms);
  }
  return base::Ok();
}

// ---- folder availability ----

base::Result<std::map<std::string, std::string>> anchorFolderAvailability(
    const base::Context& ctx, const std::vector<anchortree::AnchorRemoteNode>& nodes, const std::string& directory,
    const availabilityProbe& probe, const std::vector<availabilityListing>& listing) {
  TAVREL_TRY(anchortree::ValidateAnchorRemoteNodes(nodes));
  // What is gathered for one folder: found, it is among the remote nodes; present, the local
  // listing has it on disk; nestedDirs, it has folders below it; and the counts of files that are
  // whole here or still remote.
  struct totals {
    bool found = false, present = false, nestedDirs = false;
    int64_t local = 0, remote = 0;
  };
  std::map<std::string, totals> folders;
  for (const availabilityListing& e : listing) {
    if (e.kind != "dir" || e.name.find('/') != std::string::npos || !anchortree::AnchorBatchSafePath(e.name)) {
      continue;
    }
    // Only folders entered here are judged; remote nodes under any other name are skipped below.
    folders[e.name].present = e.local;
  }
  std::string prefix;
  if (!directory.empty()) {
    if (!anchortree::AnchorBatchSafePath(directory)) {
      return base::Fail("invalid availability directory");
    }
    // The slash keeps docs2/x from counting as part of docs. For the top folder the prefix stays
    // empty and every node matches.
    prefix = directory + "/";
  }
  std::vector<std::pair<std::string, std::string>> probes;  // path, folder
  for (const anchortree::AnchorRemoteNode& n : nodes) {
    if (ctx.IsDone()) return base::Fail(ctx.Err().error());
    if (!n.Path.starts_with(prefix)) continue;
    const std::string_view rest = std::string_view(n.Path).substr(prefix.size());
    const size_t slash = rest.find('/');
    // With prefix docs/ the node docs/a/b.txt leaves a/b.txt: its first part is a, and there is
    // something further. The node docs/a leaves a alone, which marks the folder itself as found.
    const std::string first(rest.substr(0, slash));
    auto it = folders.find(first);
    if (it == folders.end()) continue;
    const bool further = slash != std::string_view::npos;
    if (n.Kind == "dir" && !further) it->second.found = true;
    if (n.Kind == "dir" && further) it->second.nestedDirs = true;
    if (n.Kind == "file" && further) probes.emplace_back(n.Path, first);
  }
  for (size_t at = 0; at < probes.size(); at += kProbeBatch) {
    if (ctx.IsDone()) return base::Fail(ctx.Err().error());
    const size_t end = std::min(probes.size(), at + kProbeBatch);
    std::vector<std::string> paths;
    for (size_t i = at; i < end; i++) paths.push_back(probes[i].first);
    std::vector<anchorbridge::cfapiAnswer> states = TAVREL_TRY(probe(ctx, paths));
    if (states.size() != paths.size()) return base::Fail("incomplete availability metadata");
    for (size_t i = 0; i < states.size(); i++) {
      const anchorbridge::cfapiAnswer& s = states[i];
      // at + i leads from the place in this batch back to the folder the file was collected for; a
      // file counts for that folder however deep it lies.
      totals& t = folders[probes[at + i].second];
      if (!s.ok) return base::Fail("unavailable content metadata");
      // A file with all its content here counts as local, placeholder or not. A partial one has to
      // be a placeholder bound to this very path, or the whole answer fails, since its state could
      // not be told.
      if (!s.partial) {
        t.local++;
        continue;
      }
      const ParsedAnchorIdentity parsed = ParseAnchorRemoteIdentity(s.identity);
      if (!s.placeholder || !parsed.ok || parsed.path != paths[i]) return base::Fail("unavailable content metadata");
      t.remote++;
    }
  }
  if (ctx.IsDone()) return base::Fail(ctx.Err().error());
  std::map<std::string, std::string> out;
  for (const auto& [name, t] : folders) {
    // A folder the server does not know gets no entry in the answer.
    if (!t.found) continue;
    // Three whole files and no partial one give local, two and one give hybrid. Without any files
    // the folder itself decides: remote if it is not on disk, local if it is there and has no
    // folders below it. One that is on disk and holds nothing but folders is left out.
    if (t.local > 0 && t.remote > 0) {
      out[name] = "hybrid";
    } else if (t.local > 0) {
      out[name] = "local";
    } else if (t.remote > 0 || !t.present) {
      out[name] = "remote";
    } else if (!t.nestedDirs) {
      out[name] = "local";
    }
  }
  return out;
}

}  // namespace tavrel::anchors
