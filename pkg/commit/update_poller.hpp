// update_poller.hpp: the update poller of the publication service and its conflict reconciliation.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/atomic_file.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/commit/service.hpp"
#include "pkg/commit/working_copy_guards.hpp"

namespace tavrel::commit {

// Brings the working copy up to the repository's head: finishes an
// interrupted update first, then polls the head revision, updates, and
// settles the update's conflicts (the server's version wins, the local one is
// kept under "!kolizje").
//
// Owns no mutex: a poll runs under the working-copy operation lock
// (WorkingCopyGuards), and its own state belongs to the poller task alone.
class UpdatePoller {
 public:
  explicit UpdatePoller(Service& s) : s_(s) {}
  UpdatePoller(const UpdatePoller&) = delete;
  UpdatePoller& operator=(const UpdatePoller&) = delete;

  // The poller task: polls at once, then every Rules.PollInterval and when a
  // pause of the repository ends; ends with ctx or when the metadata is gone.
  void runPoller(const base::Context& ctx, const std::string& wc);
  // One poll: recovery first, then head and local revisions, update, conflict
  // reconciliation, owned access, activity, shouts, head revision and
  // "sync.completed". Every outcome is logged or reported; no result.
  void pollOnce(const base::Context& ctx, const std::string& wc, const std::filesystem::path& head_file);
  // Writes the recovery marker (phase, cause) and sets the guards'
  // workingRecoveryRequired.
  [[nodiscard]] base::Status setWorkingCopyRecovery(const std::string& wc, const std::string& phase,
                                                    const std::optional<base::Error>& cause);

  // See Service::ReconcileUpdateConflicts and ReconcileStandingConflicts.
  void reconcileUpdateConflicts(const base::Context& ctx, const std::string& wc, const std::string& output);
  void reconcileStandingConflicts(const base::Context& ctx, const std::string& wc);
  // One pass over a non-empty list of conflicted paths.
  // keep_working: also keep each working file before it is replaced (the
  // standing-conflict pass; see kWorkingCopySuffix).
  void reconcileConflicts(const base::Context& ctx, const std::string& wc, const std::vector<std::string>& paths,
                          bool keep_working);

 private:
  // The steps of one poll (poll.cpp).
  void report(const base::Error& err);
  bool finishInterruptedUpdate(const base::Context& ctx, const std::string& repo, const std::string& wc);
  std::optional<std::pair<int64_t, int64_t>> readRevisions(const base::Context& ctx, const std::string& wc);
  void confirmHead(const base::Context& ctx, const std::string& wc, const std::filesystem::path& head_file,
                   int64_t local);
  bool updateAllowed(const base::Context& ctx, WorkingCopyGuards::OperationLock& op, const std::string& wc,
                     int64_t head, int64_t local);
  base::Result<std::string> runUpdate(const base::Context& ctx, const std::string& wc);
  void cleanUpAfterStop(const std::string& wc);
  void completeUpdate(const base::Context& ctx, const std::string& repo, const std::string& wc,
                      const std::filesystem::path& head_file, int64_t head, const std::string& output);

  Service& s_;
  // The last recovery failure reported; the poller task only.
  std::string workingRecoveryLastError_;
  // An idle poll confirms the head marker it wrote last time: a rewrite of
  // the same revision is left out while the file is unchanged.
  base::AtomicWriteMemo headWritten_;
  // Polls in a row whose update waited because a writer took the lock while
  // the status was read without it; the poller task only.
  int deferredUpdates_ = 0;
};

}  // namespace tavrel::commit
