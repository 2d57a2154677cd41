// working_copy_guards.hpp: the working-copy operation lock of the publication service and its guards.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/ordered_mutex.hpp"
#include "pkg/commit/service.hpp"
#include "pkg/commit/svn.hpp"

namespace tavrel::commit {

// Serialises every local working-copy operation of the daemon (intake,
// attempts, polls, releases, binding, the guards of other subsystems) and
// refuses an operation while the working copy has local work that it must
// not run over: a blocked commit writer, a pending recovery, a journaled
// local mutation.
//
// Owns wcOpMu_ (rank 1, the outermost lock of the service; held across
// client calls, delegates and the attempt) and the writer flag under it.
class WorkingCopyGuards {
 public:
  using OperationLock = std::unique_lock<base::FifoOrderedMutex>;

  explicit WorkingCopyGuards(Service& s) : s_(s) {}
  WorkingCopyGuards(const WorkingCopyGuards&) = delete;
  WorkingCopyGuards& operator=(const WorkingCopyGuards&) = delete;

  // The operation lock, waited for. The wait is not abandoned when a context
  // ends: the lock has no timed form, and every holder releases it in
  // bounded time.
  OperationLock lockOperation() {
    OperationLock op(wcOpMu_);
    ++taken_;
    ++written_;
    return op;
  }
  // The operation lock if it is free now; check owns_lock().
  OperationLock tryLockOperation() {
    OperationLock op(wcOpMu_, std::try_to_lock);
    if (op.owns_lock()) {
      ++taken_;
      ++written_;
    }
    return op;
  }
  // What took the operation lock while a reader had let it go.
  enum class TakenMeanwhile { kNothing, kRemoteMutations, kOtherWriters };
  // Runs read without the operation lock that op holds, then waits for the
  // lock again, and says who took it meanwhile: nothing that may write the
  // working copy (the status guards' own takings only read it), only file
  // deletes and folder moves of a virtual folder, or other writers.
  TakenMeanwhile readReleased(OperationLock& op, const std::function<void()>& read) {
    const uint64_t before = written_, remote = remoteTaken_;
    op.unlock();
    read();
    op.lock();
    ++taken_;
    if (written_ == before) return TakenMeanwhile::kNothing;
    return written_ - before == remoteTaken_ - remote ? TakenMeanwhile::kRemoteMutations
                                                      : TakenMeanwhile::kOtherWriters;
  }

  // The writer flag of the commit transaction: while set, no attempt or
  // guard writes to the working copy. The setter takes the operation lock;
  // the reader wants it held.
  void setCommitWriterBlocked(bool blocked);
  bool commitWriterBlockedLocked() const { return commitWriterBlocked_; }
  // The same for a caller that holds the operation lock already.
  void setCommitWriterBlockedLocked(bool blocked) { commitWriterBlocked_ = blocked; }

  // True when a remote mutation or a file release must not start now (other
  // root, no client, blocked writer, unfinished commit); operation lock held.
  bool remoteWriterBusyLocked(const std::string& wc);

  // The guards behind the service's With... calls (see service.hpp for
  // their refusals).
  [[nodiscard]] base::Status withWorkingCopyWrite(const base::Context& ctx, const std::string& wc,
                                                  const std::function<base::Status()>& operation);
  [[nodiscard]] base::Status withLocalStatus(const base::Context& ctx, const std::string& wc,
                                             const std::function<base::Result<std::vector<svn::StatusEntry>>()>& read,
                                             const Service::StatusConfirm& confirm);
  // Pause (as a non-publication), admission, then the operation lock and the
  // journal checks of the remote mutations: a tree move (tree) or a file
  // deletion, in recovery mode or not.
  [[nodiscard]] base::Status withRemoteMutation(const base::Context& ctx, const std::string& wc, bool recovery,
                                                bool tree, const std::function<base::Status()>& operation);

  // Set while a working-copy recovery is pending: the guards refuse, polls
  // and attempts wait. Its own synchronisation; no lock needed.
  std::atomic<bool> workingRecoveryRequired{false};

 private:
  Service& s_;
  // First come, first served: the poller takes the lock again right after
  // each poll, and under load a waiting attempt would otherwise lose every
  // race for it.
  base::FifoOrderedMutex wcOpMu_{kRankOperation, "commit working-copy operation"};
  bool commitWriterBlocked_ = false;  // under wcOpMu_
  // How often wcOpMu_ was taken (under it): a status read between two
  // takings of a guard's own holds for its confirmation only when no other
  // operation held the lock in between.
  uint64_t taken_ = 0;
  // The same for every taking but those of the status guards (under it).
  uint64_t written_ = 0;
  // The takings of the remote mutations among them (under it).
  uint64_t remoteTaken_ = 0;
  // The status guards' taking: counted in taken_ alone.
  OperationLock tryLockObserving() {
    OperationLock op(wcOpMu_, std::try_to_lock);
    if (op.owns_lock()) ++taken_;
    return op;
  }
  // The refusals of a status guard with the lock held.
  [[nodiscard]] base::Status statusRefusalLocked(const std::string& wc);
};

}  // namespace tavrel::commit
