// batch.hpp: the folder actions of an anchor: the preview of a download or
// release of every file below one folder (files, bytes and a fingerprint
// binding the confirmation to exactly what the user saw), its confirmed
// run file by file, the availability of listed folders for the server
// browser, and the queue of confirmed releases that run in the background.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pkg/anchorbridge/verbs.hpp"
#include "pkg/anchorqueue/queue.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/signal.hpp"
#include "pkg/contract/v1/records.hpp"
#include "pkg/ipcserver/services.hpp"
#include "pkg/localrepo/localrepo.hpp"
#include "pkg/talk/logger.hpp"

namespace tavrel::client {
class Client;
}

namespace tavrel::ipcserver {
class Server;
}

namespace tavrel::anchors {

class anchorManager;
struct downloadedFile;

namespace cv1 = contract::v1;

// "folder contains local work awaiting publication": a release plan met a
// file that is not a published, unchanged local file.
const base::Error& errAnchorReleaseLocalWork();

// One file a batch will touch, with the helper's answer for it at planning.
struct anchorBatchFile {
  std::string rel;
  anchorbridge::cfapiAnswer state;
};

struct anchorBatchSelection {
  cv1::RepoAnchorPlan preview;
  std::vector<anchorBatchFile> files;
  std::string action;
  int64_t revision = 0;
  std::string rootID;  // "<volume>:<index>" of the anchor folder
};

// The helper's states of paths (at most 4096), in order.
using anchorStateQuery = std::function<base::Result<std::vector<anchorbridge::cfapiAnswer>>(
    const base::Context&, const std::vector<std::string>& paths)>;

// The planning proper, on a listing file of the repository: the files of
// selection ("." or a safe path) for action, fingerprinted with binding
// (the anchor's identity) and every file's state. With snapshot paths only
// those files are planned, and all of them must still be there. The
// revision is not part of it yet.
[[nodiscard]] base::Result<anchorBatchSelection> anchorBatchPlanSnapshot(
    const base::Context& ctx, const std::string& listing, const std::string& selection, const std::string& action,
    const std::string& binding, const std::vector<std::string>* snapshot, const anchorStateQuery& query);

// The last release plans (32 at most, 8 MiB of paths), from which a queued
// confirmation takes its file list; memory only.
class anchorReleasePlans {
 public:
  void put(const cv1::RepoAnchorPlanPayload& payload, const anchorBatchSelection& selection,
           const std::string& operation, const std::string& url, const std::string& root);
  std::optional<anchorqueue::Snapshot> get(const cv1::RepoAnchorQueuePayload& payload, const std::string& operation,
                                           const std::string& url, const std::string& root) const;

 private:
  struct plan {
    cv1::RepoAnchorPlanPayload payload;
    cv1::RepoAnchorPlan preview;
    anchorqueue::Snapshot snapshot;
    std::string operation, url, root;
  };
  mutable std::mutex mu_;
  std::vector<plan> plans_;  // oldest first
};

struct anchorBatchDeps {
  anchorManager* manager = nullptr;
  std::shared_ptr<localrepo::Store> lifecycle;
  ipcserver::Server* contract = nullptr;
  std::function<base::Result<std::shared_ptr<client::Client>>(const std::string& server_id)> svn;
  // The cloud-files helper, whose confirmed downloads pass the guard.
  std::filesystem::path helper;
  talk::Logger log = talk::With("anchor");
};

class anchorBatchAdapter : public ipcserver::AnchorBatchService, public ipcserver::HeadAvailabilityService {
 public:
  explicit anchorBatchAdapter(anchorBatchDeps deps);

  [[nodiscard]] base::Result<cv1::RepoAnchorPlan> Plan(const base::Context& ctx,
                                                       const cv1::RepoAnchorPlanPayload& p) override;
  [[nodiscard]] base::Result<cv1::RepoAnchorBatchResult> Execute(const base::Context& ctx,
                                                                 const cv1::RepoAnchorBatchPayload& p) override;
  [[nodiscard]] base::Result<std::pair<std::map<std::string, ipcserver::RepoHeadAvailability>, bool>> HeadAvailability(
      const base::Context& ctx, const std::string& server_id, const std::string& repo_id, const std::string& path,
      const std::vector<cv1::RepoHeadEntry>& entries) override;

  // The anchor every batch operation starts from.
  [[nodiscard]] base::Result<localrepo::Record> record(const cv1::RepoAnchorPlanPayload& p);
  [[nodiscard]] base::Result<anchorBatchSelection> selectionSnapshot(const base::Context& ctx,
                                                                     const cv1::RepoAnchorPlanPayload& p,
                                                                     const localrepo::Record& rec,
                                                                     const anchorqueue::Snapshot* snapshot);
  // One run; confirmed is the user's file count or -1, snapshot the
  // queued release's files or null.
  [[nodiscard]] base::Result<cv1::RepoAnchorBatchResult> executeSnapshot(const base::Context& ctx,
                                                                         const cv1::RepoAnchorBatchPayload& p,
                                                                         int64_t confirmed,
                                                                         const anchorqueue::Snapshot* snapshot);
  anchorReleasePlans& plans() { return plans_; }

 protected:
  anchorBatchDeps deps_;

 private:
  // One file of a release.
  [[nodiscard]] base::Status runFile(const base::Context& ctx, const localrepo::Record& rec,
                                     const anchorBatchFile& file, const anchorqueue::Snapshot* snapshot, bool waited);
  [[nodiscard]] base::Status checkFile(const base::Context& ctx, const localrepo::Record& rec,
                                       const anchorBatchFile& file);
  // Every file of a download, a chunk at a time, the next chunk fetched
  // and proven while one is adopted: stops at the first failure, with done
  // the files downloaded before it.
  [[nodiscard]] base::Status downloadAll(const base::Context& ctx, const localrepo::Record& rec,
                                         const anchorBatchSelection& sel, int64_t& done);
  [[nodiscard]] base::Status downloadChunk(const base::Context& ctx, const localrepo::Record& rec,
                                           std::span<const anchorBatchFile> chunk, int64_t revision,
                                           std::vector<downloadedFile>& settled);
  // The files of chunk as the plan saw them, in one run of the helper.
  [[nodiscard]] base::Status checkFiles(const base::Context& ctx, const localrepo::Record& rec,
                                        std::span<const anchorBatchFile> chunk);
  // The revision file's placeholder is bound to.
  [[nodiscard]] base::Result<int64_t> pinnedRevision(const localrepo::Record& rec, const anchorBatchFile& file,
                                                     int64_t revision);
  // Hydrates chunk's files in one helper run under the download guard's
  // approval of the helper; hydrated gets the paths that came whole, the
  // result the first file's refusal.
  [[nodiscard]] base::Status download(const base::Context& ctx, const localrepo::Record& rec,
                                      std::span<const anchorBatchFile> chunk, int64_t revision,
                                      std::vector<std::string>& hydrated);
  [[nodiscard]] base::Status releaseSnapshotFile(const base::Context& ctx, const localrepo::Record& rec,
                                                 const std::string& rel, bool wait);
  [[nodiscard]] base::Result<std::vector<anchorbridge::cfapiAnswer>> fileStates(const base::Context& ctx,
                                                                                const std::string& root,
                                                                                const std::vector<std::string>& paths,
                                                                                std::string_view refusal);
  // The same states, 4096 paths to a run of the helper.
  [[nodiscard]] base::Result<std::vector<anchorbridge::cfapiAnswer>> fileStatesInBulk(
      const base::Context& ctx, const std::string& root, const std::vector<std::string>& paths,
      std::string_view refusal);

  anchorReleasePlans plans_;
};

// The batch service with the queue of confirmed releases; tick runs on
// every turn of the anchor manager's loop.
class anchorQueuedBatchAdapter : public anchorBatchAdapter, public ipcserver::AnchorReleaseQueueService {
 public:
  anchorQueuedBatchAdapter(anchorBatchDeps deps, std::unique_ptr<anchorqueue::Store> queue);
  // Waits for a running job.
  ~anchorQueuedBatchAdapter() override;

  [[nodiscard]] base::Result<cv1::RepoAnchorQueueResult> Queue(const base::Context& ctx,
                                                               const cv1::RepoAnchorQueuePayload& p) override;
  std::vector<cv1::RepoAnchorQueueResult> QueuedReleases() override;

  // Starts one pass as a job of its own unless one runs (returns at once).
  void tick(const base::Context& ctx);
  // Until no job runs.
  void wait();

 private:
  [[nodiscard]] base::Result<bool> ready(const anchorqueue::Intent& intent);
  [[nodiscard]] base::Result<cv1::RepoAnchorBatchResult> run(const base::Context& ctx,
                                                             const anchorqueue::Intent& intent);
  void job(const base::Context& loop);

  std::unique_ptr<anchorqueue::Store> queue_;
  anchorqueue::Runner runner_;
  std::atomic<bool> active_{false};
  std::mutex jobMu_;  // guards jobDone_
  base::Signal jobDone_ = base::Signal::Never();
  std::string lastError_;  // touched only by the one running job
};

// The failed outcome of an intent for err.
cv1::RepoAnchorBatchResult queueFailure(const anchorqueue::Intent& intent, const base::Error& err);

}  // namespace tavrel::anchors
